/*
 * Turns a kubeconfig and its overrides into connection settings and a namespace. Load and FromText
 * both end in a ClientConfig that keeps the raw configuration beside the overrides; the context is
 * looked up only when Namespace or ToRestConfig is called. ToRestConfig follows the context's
 * cluster and user names into the raw maps, gathers the problems it finds in one list and returns
 * settings only if that list stays empty. Files named by the configuration are read there just to
 * prove them readable; the settings carry their paths or the inline data.
 */
#include "platform/kube/client_config.h"

#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"

namespace platform::kube {

namespace {

using gocompat::Quote;

// One problem stands bare and several are bracketed: {"a"} gives "invalid configuration: a", {"a",
// "b"} gives "invalid configuration: [a, b]". An empty list would print "[]", so callers pass at
// least one.
errors::Error Invalid(const std::vector<std::string>& problems) {
  if (problems.size() == 1) return errors::Errorf("invalid configuration: {}", problems[0]);
  return errors::Errorf("invalid configuration: [{}]", fmt::join(problems, ", "));
}

/// Why a file of the configuration cannot be read, or none.
std::optional<std::string> Unreadable(const std::string& path) {
  // The content is dropped, as only success counts. The read goes through the same size limit as a
  // real one, so an oversized file is reported here too.
  auto r = ReadConfigFile(path);
  if (r) return std::nullopt;
  std::string why = r.error().Message();
  const std::string shown = gocompat::QuoteIfUnprintable(path);
  // Keeps a message that already names the operation and path, so the prefix is not doubled. For
  // path /ca.crt, a bare "permission denied" becomes "open /ca.crt: permission denied".
  if (why.starts_with(fmt::format("read {}: ", shown))) return why;
  std::string prefix = fmt::format("open {}: ", shown);
  return why.starts_with(prefix) ? why : prefix + why;
}

}  // namespace

errors::Result<std::string> ReadConfigFile(const std::string& path) {
  return fileio::ReadFile(path, kMaxConfigFileBytes);
}

ClientConfig::ClientConfig(Config raw, ConfigOverrides overrides)
    : raw_(std::move(raw)), overrides_(std::move(overrides)) {}

errors::Result<ClientConfig> ClientConfig::Load(const LoadingRules& rules,
                                                ConfigOverrides overrides) {
  auto c = rules.Load();
  if (!c) return errors::Fail(c.error());
  return ClientConfig(std::move(*c), std::move(overrides));
}

errors::Result<ClientConfig> ClientConfig::FromText(std::string_view text,
                                                    ConfigOverrides overrides) {
  auto c = ParseKubeconfig(text);
  if (!c) return errors::Fail(c.error());
  return ClientConfig(std::move(*c), std::move(overrides));
}

std::string ClientConfig::ContextName() const {
  // An empty override means "not set", so an override cannot blank out the current context.
  return overrides_.context.empty() ? raw_.current_context : overrides_.context;
}

errors::Result<std::string> ClientConfig::Namespace() const {
  // The override is taken before the context is looked up, so it succeeds even if the context does
  // not exist.
  if (!overrides_.namespace_.empty()) return overrides_.namespace_;
  std::string name = ContextName();
  auto it = raw_.contexts.find(name);
  if (it == raw_.contexts.end()) {
    // Having no context name at all is fine here and gives "default"; a name that leads nowhere is
    // an error.
    if (name.empty()) return std::string("default");
    return errors::Fail(
        Invalid({fmt::format("context was not found for specified context: {}", name)}));
  }
  return it->second.namespace_.empty() ? std::string("default") : it->second.namespace_;
}

errors::Result<RestConfig> ClientConfig::ToRestConfig() const {
  // ContextName() counts the override, so an empty configuration with a context override gets the
  // more exact "context was not found" error below.
  if (raw_.clusters.empty() && raw_.users.empty() && raw_.contexts.empty() && ContextName().empty())
    return errors::Fail(
        Invalid({"no configuration has been provided, try setting KUBERNETES_MASTER environment "
                 "variable"}));
  std::string name = ContextName();
  if (name.empty()) return errors::Fail(Invalid({"current-context is not set"}));
  auto ctx = raw_.contexts.find(name);
  if (ctx == raw_.contexts.end())
    return errors::Fail(
        Invalid({fmt::format("context was not found for specified context: {}", name)}));

  // From here on problems are collected rather than returned one at a time, so that a user sees
  // them together. The earlier failures return at once because nothing can be checked without a
  // context.
  std::vector<std::string> problems;
  const Context& context = ctx->second;
  // Both point into raw_ and stay null when the name is absent or unknown; the blocks below then
  // skip their checks.
  const Cluster* cluster = nullptr;
  const AuthInfo* user = nullptr;
  if (context.cluster.empty()) {
    problems.push_back(fmt::format("cluster has to be specified for context {}", Quote(name)));
  } else if (auto c = raw_.clusters.find(context.cluster); c == raw_.clusters.end()) {
    problems.push_back(fmt::format("cluster {} was not found for context {}",
                                   Quote(context.cluster), Quote(name)));
  } else {
    cluster = &c->second;
  }
  // A context without a user is accepted and leaves the credentials empty.
  if (!context.user.empty()) {
    if (auto u = raw_.users.find(context.user); u == raw_.users.end())
      problems.push_back(
          fmt::format("user {} was not found for context {}", Quote(context.user), Quote(name)));
    else
      user = &u->second;
  }

  RestConfig rc;
  if (cluster) {
    const std::string& cname = context.cluster;
    if (cluster->server.empty())
      problems.push_back(fmt::format("no server found for cluster {}", Quote(cname)));
    // Inline data wins over the file, so the path is tested only when there is no data. The choice
    // between ca_data and ca_file below follows the same rule and must stay in step with it.
    if (cluster->certificate_authority_data.empty() && !cluster->certificate_authority.empty())
      if (auto why = Unreadable(cluster->certificate_authority))
        problems.push_back(fmt::format("unable to read certificate-authority {} for {} due to {}",
                                       cluster->certificate_authority, cname, *why));
    if (cluster->insecure_skip_tls_verify &&
        (!cluster->certificate_authority.empty() || !cluster->certificate_authority_data.empty()))
      problems.push_back(
          "specifying a root certificates file with the insecure flag is not allowed");
    rc.host = cluster->server;
    if (!rc.host.empty() && rc.host.find("://") == std::string::npos)
      rc.host = "https://" + rc.host;
    while (rc.host.ends_with('/')) rc.host.pop_back();
    rc.tls.insecure = cluster->insecure_skip_tls_verify;
    rc.tls.server_name = cluster->tls_server_name;
    rc.tls.ca_data = cluster->certificate_authority_data;
    if (rc.tls.ca_data.empty()) rc.tls.ca_file = cluster->certificate_authority;
    rc.proxy_url = cluster->proxy_url;
  }

  if (user) {
    const std::string& uname = context.user;
    std::vector<std::string> methods;
    // A token and a token file count as one method, as do user name and password, so only mixing
    // the two kinds is refused: a token plus a user name reports "found [token basicAuth]". Client
    // certificates and exec plugins are not counted.
    if (!user->token.empty() || !user->token_file.empty()) methods.push_back("token");
    if (!user->username.empty() || !user->password.empty()) methods.push_back("basicAuth");
    if (methods.size() > 1)
      problems.push_back(fmt::format(
          "more than one authentication method found for {}; found [{}], only one is allowed",
          uname, fmt::join(methods, " ")));
    bool has_cert = !user->client_certificate.empty() || !user->client_certificate_data.empty();
    bool has_key = !user->client_key.empty() || !user->client_key_data.empty();
    // Either half is enough to enter, so a certificate without its key, or a key without its
    // certificate, is reported instead of being ignored.
    if (has_cert || has_key) {
      if (!has_cert)
        problems.push_back(
            fmt::format("client-cert-data or client-cert must be specified for {} to use the "
                        "clientCert authentication method.",
                        uname));
      if (!has_key)
        problems.push_back(
            fmt::format("client-key-data or client-key must be specified for {} to use the "
                        "clientCert authentication method.",
                        uname));
      if (user->client_certificate_data.empty() && !user->client_certificate.empty())
        if (auto why = Unreadable(user->client_certificate))
          problems.push_back(fmt::format("unable to read client-cert {} for {} due to {}",
                                         user->client_certificate, uname, *why));
      if (user->client_key_data.empty() && !user->client_key.empty())
        if (auto why = Unreadable(user->client_key))
          problems.push_back(fmt::format("unable to read client-key {} for {} due to {}",
                                         user->client_key, uname, *why));
    }
    if (!user->token_file.empty())
      if (auto why = Unreadable(user->token_file))
        problems.push_back(fmt::format("unable to read tokenFile {} for {} due to {}",
                                       user->token_file, uname, *why));
    if (!user->auth_provider.empty())
      problems.push_back(fmt::format("auth provider {} of user {} is not supported",
                                     Quote(user->auth_provider), Quote(uname)));
    if (user->exec) {
      const ExecConfig& e = *user->exec;
      if (e.command.empty())
        problems.push_back(fmt::format(
            "command must be specified for {} to use exec authentication plugin", uname));
      if (e.api_version.empty())
        problems.push_back(fmt::format(
            "apiVersion must be specified for {} to use exec authentication plugin", uname));
      else if (e.api_version != "client.authentication.k8s.io/v1" &&
               e.api_version != "client.authentication.k8s.io/v1beta1")
        problems.push_back(
            fmt::format("exec plugin: invalid apiVersion {} for {}", Quote(e.api_version), uname));
      // An empty mode is an error only for v1; v1beta1 may leave it out. "Always" also needs
      // standard input to be a terminal, which is tested last, once the value is known to be
      // valid.
      if (e.interactive_mode.empty() && e.api_version == "client.authentication.k8s.io/v1")
        problems.push_back(fmt::format(
            "interactiveMode must be specified for {} to use exec authentication plugin", uname));
      else if (!e.interactive_mode.empty() && e.interactive_mode != "Never" &&
               e.interactive_mode != "IfAvailable" && e.interactive_mode != "Always")
        problems.push_back(
            fmt::format("invalid interactiveMode for {}: {}", uname, Quote(e.interactive_mode)));
      else if (e.interactive_mode == "Always" && !isatty(0))
        problems.push_back(
            fmt::format("exec plugin of {} requires interactive mode, but standard input is not "
                        "available to it",
                        uname));
    }

    rc.bearer_token = user->token;
    rc.bearer_token_file = user->token_file;
    rc.username = user->username;
    rc.password = user->password;
    rc.tls.cert_data = user->client_certificate_data;
    // The path is passed on only without inline data, so at most one of the two is set; the key
    // below works alike.
    if (rc.tls.cert_data.empty()) rc.tls.cert_file = user->client_certificate;
    rc.tls.key_data = user->client_key_data;
    if (rc.tls.key_data.empty()) rc.tls.key_file = user->client_key;
    // Must come after the checks that add problems, so that no provider is requested for a
    // configuration about to be rejected.
    if (user->exec && problems.empty())
      rc.exec_provider = SharedExecCredentialProvider(*user->exec, cluster ? *cluster : Cluster{});
  }

  if (!problems.empty()) return errors::Fail(Invalid(problems));
  return rc;
}

}  // namespace platform::kube

/*
 * Runs an external credential program and turns the JSON it prints into a token or a certificate
 * and key. SharedExecCredentialProvider hands out one provider per distinct set-up. Get returns
 * that provider's cached credential or, when there is none or it has expired, calls Run, which
 * settles interactivity, builds the environment, starts the program and passes its output to
 * ParseExecCredential. The cache and the run counter sit behind the provider's mutex, which Run
 * needs its caller to hold. Failures travel up as errors that gain a prefix on the way, and a
 * failed run caches nothing.
 */
#include "platform/kube/exec_credential.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/gocompat/strconv.h"
#include "platform/kube/base64.h"
#include "platform/process/process.h"

extern char** environ;

namespace platform::kube {

namespace {

using json = nlohmann::json;

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

/// RFC 3339 time ("2024-05-01T10:00:00Z", optional fraction, "Z" or a numeric offset).
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  // Fraction digits are skipped, not kept, so an expiry is cut down to its whole second:
  // 10:00:00.9Z counts as 10:00:00Z.
  if (*rest == '.')
    for (++rest; *rest >= '0' && *rest <= '9';) ++rest;
  long offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    // The offset is how far local time runs ahead of UTC and is subtracted below: 10:00:00+02:00
    // gives (2 * 60 + 0) * 60 = 7200 seconds and becomes 08:00:00Z.
    offset = (hh * 60 + mm) * 60 * (*rest == '-' ? -1 : 1);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the machine's own time zone.
  std::time_t t = timegm(&tm) - offset;
  // The clock counts nanoseconds and ends in 2262; later expiries are as good as never.
  const std::time_t kLast =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point::max()) - 1;
  if (t >= kLast) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(t);
}

/// What tells two plug-in set-ups apart: everything the plug-in is run with.
std::string ProviderKey(const ExecConfig& e, const Cluster& c) {
  // Each variable becomes a [name, value] pair inside one JSON array, whose quoting keeps the
  // parts distinct: the single argument "a b" and the two arguments "a", "b" give different keys.
  // The order of arguments and variables counts as well.
  json env = json::array();
  for (const auto& v : e.env) env.push_back({v.name, v.value});
  return json{e.command,
              e.args,
              env,
              e.api_version,
              e.provide_cluster_info,
              e.interactive_mode,
              c.server,
              c.tls_server_name,
              c.insecure_skip_tls_verify,
              c.certificate_authority,
              c.certificate_authority_data,
              c.proxy_url}
      .dump();
}

}  // namespace

std::shared_ptr<ExecCredentialProvider> SharedExecCredentialProvider(const ExecConfig& config,
                                                                     const Cluster& cluster) {
  // The map holds a reference to each provider until the process ends, so a cached credential
  // outlives the clients that used it. This lock covers only lookup and construction; the plug-in
  // runs later under the provider's own mutex, so a slow one does not hold up other set-ups here.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ExecCredentialProvider>> providers;
  std::string key = ProviderKey(config, cluster);
  std::lock_guard lock(mu);
  auto& p = providers[key];
  if (!p) p = std::make_shared<ExecCredentialProvider>(config, cluster);
  return p;
}

namespace {

/// The text at `key` of `obj`: absent or null is empty, another JSON type an error.
errors::Result<std::string> TextField(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return errors::Fail(errors::Errorf("decoding stdout: {}{} must be a string, not {}", where,
                                       key, it->type_name()));
  return it->get<std::string>();
}

}  // namespace

errors::Result<ExecCredential> ParseExecCredential(std::string_view output,
                                                   std::string_view api_version) {
  json doc;
  try {
    doc = json::parse(output);
  } catch (const json::parse_error& e) {
    // The parser's own text may quote the input, which holds secrets.
    return errors::Fail(errors::Errorf("decoding stdout: invalid JSON at byte {}", e.byte));
  }
  if (!doc.is_object()) return errors::Fail(errors::New("decoding stdout: not a JSON object"));
  auto got = TextField(doc, "apiVersion", "");
  if (!got) return errors::Fail(got.error());
  // A missing apiVersion was read as empty text, so it is reported here as a mismatch.
  if (*got != api_version)
    return errors::Fail(errors::Errorf(
        "exec plugin is configured to use API version {}, plugin returned version {}", api_version,
        *got));
  auto kind = TextField(doc, "kind", "");
  if (!kind) return errors::Fail(kind.error());
  if (*kind != "ExecCredential")
    return errors::Fail(errors::Errorf("decoding stdout: unexpected kind {}", gocompat::Quote(*kind)));
  auto status = doc.find("status");
  if (status == doc.end() || status->is_null())
    return errors::Fail(errors::New("exec plugin didn't return a status field"));
  if (!status->is_object())
    return errors::Fail(errors::Errorf("decoding stdout: status must be an object, not {}",
                                       status->type_name()));
  ExecCredential c;
  // The pair is copied but `into` points into `c`, so the assignment reaches the credential. The
  // "status." prefix makes an error name the whole path, such as status.token.
  for (auto [key, into] : {std::pair{"token", &c.token},
                           std::pair{"clientCertificateData", &c.client_certificate_data},
                           std::pair{"clientKeyData", &c.client_key_data}}) {
    auto v = TextField(*status, key, "status.");
    if (!v) return errors::Fail(v.error());
    *into = std::move(*v);
  }
  auto exp = TextField(*status, "expirationTimestamp", "status.");
  if (!exp) return errors::Fail(exp.error());
  if (!exp->empty()) {
    c.expiration = ParseRfc3339(*exp);
    if (!c.expiration)
      return errors::Fail(
          errors::Errorf("decoding stdout: invalid expirationTimestamp {}", gocompat::Quote(*exp)));
  }
  // Both present or both absent passes. After this check, looking at the certificate alone is
  // enough to know whether there is a pair.
  if (c.client_certificate_data.empty() != c.client_key_data.empty())
    return errors::Fail(errors::New("exec plugin returned only certificate or key, not both"));
  if (c.token.empty() && c.client_certificate_data.empty())
    return errors::Fail(errors::New("exec plugin didn't return a token or cert/key pair"));
  return c;
}

errors::Result<bool> ExecInteractive(std::string_view interactive_mode, bool stdin_is_terminal) {
  if (interactive_mode == "Never") return false;
  if (interactive_mode == "Always") {
    if (!stdin_is_terminal)
      return errors::Fail(errors::New(
          "exec plugin cannot support interactive mode: standard input is not a terminal"));
    return true;
  }
  // IfAvailable, and the default of configurations that name no mode.
  return stdin_is_terminal;
}

ExecCredentialProvider::ExecCredentialProvider(ExecConfig config, Cluster cluster)
    : config_(std::move(config)), cluster_(std::move(cluster)) {}

errors::Result<ExecCredential> ExecCredentialProvider::Get(std::chrono::milliseconds timeout) {
  // The lock is held through the whole run, so callers arriving meanwhile wait and then find the
  // new credential instead of starting a second plug-in. The time-out does not cover that wait.
  std::lock_guard lock(mu_);
  if (cached_ && (!cached_->expiration || std::chrono::system_clock::now() < *cached_->expiration))
    return *cached_;
  // Dropped before the run, so that a failure leaves no expired credential behind and the next
  // call tries again.
  cached_.reset();
  auto c = Run(timeout);
  if (!c) return errors::Fail(errors::Errorf("getting credentials: {}", c.error()));
  cached_ = *c;
  return c;
}

void ExecCredentialProvider::Invalidate() {
  // Waits for a Get in progress, since that holds the same mutex while the plug-in runs.
  std::lock_guard lock(mu_);
  cached_.reset();
}

int ExecCredentialProvider::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

errors::Result<ExecCredential> ExecCredentialProvider::Run(std::chrono::milliseconds timeout) {
  if (config_.api_version != kV1 && config_.api_version != kV1beta1)
    return errors::Fail(errors::Errorf("exec plugin: invalid apiVersion {}", config_.api_version));
  auto interactive = ExecInteractive(config_.interactive_mode, isatty(0) == 1);
  if (!interactive) return errors::Fail(interactive.error());
  // Counted before the start, so a program that is not found still counts, while a rejected
  // version or interactive mode does not.
  ++runs_;

  json spec = json::object();
  spec["interactive"] = *interactive;
  if (config_.provide_cluster_info) {
    json cl = {{"server", cluster_.server}};
    if (!cluster_.tls_server_name.empty()) cl["tls-server-name"] = cluster_.tls_server_name;
    if (cluster_.insecure_skip_tls_verify) cl["insecure-skip-tls-verify"] = true;
    // The certificate data is held decoded, so it is encoded again for the JSON.
    if (!cluster_.certificate_authority_data.empty())
      cl["certificate-authority-data"] = Base64Encode(cluster_.certificate_authority_data);
    if (!cluster_.proxy_url.empty()) cl["proxy-url"] = cluster_.proxy_url;
    spec["cluster"] = cl;
  }
  json info = {{"apiVersion", config_.api_version}, {"kind", "ExecCredential"}, {"spec", spec}};

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    // Only the first '=' separates name from value: "A=b=c" gives A the value "b=c". Entries
    // without one are dropped.
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos)
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Configured variables come after the inherited ones and so replace those of the same name.
  // KUBERNETES_EXEC_INFO is set last, so neither source can override it.
  for (const auto& v : config_.env) env[v.name] = v.value;
  env["KUBERNETES_EXEC_INFO"] = info.dump();
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);

  std::vector<std::string> argv{config_.command};
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());
  process::Options opts{.input = "", .env = envv, .timeout = timeout, .pass_stderr = true, .dir = ""};
  opts.own_process_group = true;
  opts.inherit_stdin = *interactive;
  opts.max_output = kMaxExecOutputBytes;
  auto out = process::Run(argv, opts);
  if (!out) {
    if (errors::Is(out.error(), process::ErrTimedOut))
      return errors::Fail(errors::Errorf(
          "exec: executable {} did not finish within {} ms and was stopped", config_.command,
          timeout.count()));
    if (errors::Is(out.error(), process::ErrOutputTooLarge))
      return errors::Fail(errors::Errorf(
          "exec: executable {} wrote more than {} bytes to standard output and was stopped",
          config_.command, kMaxExecOutputBytes));
    std::string msg =
        errors::Is(out.error(), process::ErrNotFound)
            ? fmt::format("exec: executable {} not found", config_.command)
            : fmt::format("exec: executable {}: {}", config_.command, out.error().Message());
    // The install hint is added only when the program could not be run; time-outs and oversized
    // output have already returned above.
    if (!config_.install_hint.empty()) msg += "\n\n" + config_.install_hint;
    return errors::Fail(errors::New(msg));
  }
  // Checked before parsing, so whatever a failing plug-in printed is ignored, even a well-formed
  // credential.
  if (out->exit_code != 0)
    return errors::Fail(errors::Errorf("exec: executable {} failed with exit code {}",
                                       config_.command, out->exit_code));
  auto cred = ParseExecCredential(out->out, config_.api_version);
  if (!cred)
    return errors::Fail(errors::Errorf("exec: executable {}: {}", config_.command, cred.error()));
  return cred;
}

}  // namespace platform::kube

/*
 * Reads kubeconfig YAML into a Config, writes a Config back as YAML, and finds and merges the
 * files to read. ParseKubeconfig decodes the text into a JSON tree, walks its lists through
 * Entries and pulls out fields with a Reader that remembers the first problem. LoadKubeconfigFile
 * adds what only the file's location can tell, turning relative paths into absolute ones.
 * LoadingRules::Load does this for each file and merges the results, with earlier files taking
 * precedence; DefaultLoadingRules supplies the list of files from the environment.
 */
#include "platform/kube/kubeconfig.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"
#include "platform/goyaml/decode.h"
#include "platform/kube/base64.h"

namespace platform::kube {

namespace fs = std::filesystem;

namespace {

/// The text of an errno value the way Go prints it ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

using Json = nlohmann::ordered_json;

/// The value under key in a mapping, or null when the key is missing.
const Json* Field(const Json& n, const char* key) {
  auto it = n.find(key);
  return it == n.end() || it->is_null() ? nullptr : &*it;
}

/// Reading one section of the document, whose scalars are kept as their text; the first
/// problem is kept as the error.
class Reader {
 public:
  // Set once and never overwritten by the methods below. After a failure they return an empty or
  // false value, so reading goes on and the caller must check this before using the result.
  std::optional<errors::Error> err;

  std::string String(const Json& n, const char* key, std::string_view where) {
    const Json* v = Field(n, key);
    if (!v) return "";
    // Scalars arrive as text, so what fails here is a list or a mapping.
    if (!v->is_string()) {
      Fail(where, key, "a string");
      return "";
    }
    return v->get<std::string>();
  }

  bool Bool(const Json& n, const char* key, std::string_view where) {
    const Json* v = Field(n, key);
    if (!v) return false;
    // The YAML reader's own spellings of a boolean (true, Yes, ON, n...), whether quoted or not.
    bool b = false;
    if (!v->is_string() || !YAML::convert<bool>::decode(YAML::Node(v->get<std::string>()), b))
      Fail(where, key, "a boolean");
    return b;
  }

  // Reads a base64 field and returns its decoded bytes. A missing field and one that String has
  // already rejected both come back empty and skip the decoding.
  std::string Data(const Json& n, const char* key, std::string_view where) {
    std::string text = String(n, key, where);
    if (text.empty()) return "";
    auto decoded = Base64Decode(text);
    if (!decoded) {
      // Built by hand because Fail can only say what a field must be, while this passes on the
      // decoder's message. It keeps the same first-error rule.
      if (!err) err = errors::Errorf("{}: field {}: {}", where, key, decoded.error().Message());
      return "";
    }
    return *decoded;
  }

  void Fail(std::string_view where, std::string_view key, std::string_view want) {
    if (!err) err = errors::Errorf("{}: field {} must be {}", where, key, want);
  }
};

/// The named entries of a list such as "clusters": (name, body under `inner`).
std::vector<std::pair<std::string, const Json*>> Entries(const Json& root, const char* list,
                                                         const char* inner, Reader& r) {
  // Static because the result points at it after the function has returned. The other body
  // pointers lead into `root`, which must therefore outlive the returned list.
  static const Json kEmpty = Json::object();
  std::vector<std::pair<std::string, const Json*>> out;
  const Json* seq = Field(root, list);
  if (!seq) return out;
  if (!seq->is_array()) {
    r.Fail("kubeconfig", list, "a list");
    return out;
  }
  for (const auto& item : *seq) {
    if (!item.is_object()) {
      r.Fail(list, "entry", "a mapping");
      continue;
    }
    std::string name = r.String(item, "name", list);
    const Json* body = Field(item, inner);
    if (body && !body->is_object())
      r.Fail(fmt::format("{} {}", list, gocompat::Quote(name)), inner, "a mapping");
    // An entry whose body is missing or malformed is still listed, with an empty mapping, so
    // callers can dereference the pointer without a check. For a malformed body the error is
    // already recorded.
    out.emplace_back(std::move(name), body && body->is_object() ? body : &kEmpty);
  }
  return out;
}

ExecConfig ReadExec(const Json& n, const std::string& where, Reader& r) {
  ExecConfig e;
  e.command = r.String(n, "command", where);
  e.api_version = r.String(n, "apiVersion", where);
  e.install_hint = r.String(n, "installHint", where);
  e.provide_cluster_info = r.Bool(n, "provideClusterInfo", where);
  e.interactive_mode = r.String(n, "interactiveMode", where);
  if (const Json* args = Field(n, "args")) {
    if (!args->is_array())
      r.Fail(where, "args", "a list");
    else
      for (const auto& a : *args) e.args.push_back(a.is_string() ? a.get<std::string>() : "");
  }
  if (const Json* env = Field(n, "env")) {
    if (!env->is_array())
      r.Fail(where, "env", "a list");
    else
      for (const auto& v : *env) {
        if (!v.is_object()) {
          r.Fail(where, "env", "a list of name/value pairs");
          continue;
        }
        e.env.push_back({r.String(v, "name", where), r.String(v, "value", where)});
      }
  }
  return e;
}

/// Makes `p` absolute against `base` unless it is empty or already absolute.
void Resolve(std::string& p, const fs::path& base) {
  if (p.empty() || fs::path(p).is_absolute()) return;
  // Normalising works on the text alone and does not touch the disk: "../pki/ca.crt" against
  // "/home/u/.kube" becomes "/home/u/pki/ca.crt".
  p = (base / p).lexically_normal().string();
}

// Ties the entries to the file they came from. It has to run before files are merged, because
// afterwards entries with different base directories sit in the same maps.
void ResolvePaths(Config& c, const fs::path& base, const std::string& origin) {
  for (auto& [_, cl] : c.clusters) {
    Resolve(cl.certificate_authority, base);
    cl.location_of_origin = origin;
  }
  for (auto& [_, u] : c.users) {
    Resolve(u.client_certificate, base);
    Resolve(u.client_key, base);
    Resolve(u.token_file, base);
    // A bare command name is looked up on PATH; only one with a separator is a path.
    if (u.exec && u.exec->command.find('/') != std::string::npos) Resolve(u.exec->command, base);
    u.location_of_origin = origin;
  }
  for (auto& [_, ctx] : c.contexts) ctx.location_of_origin = origin;
}

// Any failure of stat counts as absent, including a directory that may not be searched. errno is
// left set, and Load uses it for its message.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

errors::Result<Config> ParseKubeconfig(std::string_view text) {
  // One pass over the text: its bounds are checked as it is read.
  auto loaded = goyaml::DecodeScalarTexts(text);
  if (!loaded) return errors::Fail(loaded.error());
  const Json& root = *loaded;
  Config c;
  // An empty document is a valid, empty configuration and not an error.
  if (root.is_null()) return c;
  if (!root.is_object()) return errors::Fail(errors::New("kubeconfig must be a mapping"));

  // One Reader serves all sections, so the error reported at the end is the first in reading
  // order: current-context, clusters, users, then contexts.
  Reader r;
  c.current_context = r.String(root, "current-context", "kubeconfig");
  for (auto& [name, body] : Entries(root, "clusters", "cluster", r)) {
    const Json& n = *body;
    std::string where = fmt::format("cluster {}", gocompat::Quote(name));
    Cluster cl;
    cl.server = r.String(n, "server", where);
    cl.tls_server_name = r.String(n, "tls-server-name", where);
    cl.insecure_skip_tls_verify = r.Bool(n, "insecure-skip-tls-verify", where);
    cl.certificate_authority = r.String(n, "certificate-authority", where);
    cl.certificate_authority_data = r.Data(n, "certificate-authority-data", where);
    cl.proxy_url = r.String(n, "proxy-url", where);
    cl.disable_compression = r.Bool(n, "disable-compression", where);
    // emplace does not replace an existing key, so of two entries with the same name in one file
    // the first is kept. Users and contexts behave alike.
    c.clusters.emplace(name, std::move(cl));
  }
  for (auto& [name, body] : Entries(root, "users", "user", r)) {
    const Json& n = *body;
    std::string where = fmt::format("user {}", gocompat::Quote(name));
    AuthInfo u;
    u.client_certificate = r.String(n, "client-certificate", where);
    u.client_certificate_data = r.Data(n, "client-certificate-data", where);
    u.client_key = r.String(n, "client-key", where);
    u.client_key_data = r.Data(n, "client-key-data", where);
    u.token = r.String(n, "token", where);
    u.token_file = r.String(n, "tokenFile", where);
    u.username = r.String(n, "username", where);
    u.password = r.String(n, "password", where);
    if (const Json* e = Field(n, "exec")) {
      if (!e->is_object())
        r.Fail(where, "exec", "a mapping");
      else
        u.exec = ReadExec(*e, where + " exec", r);
    }
    // Only the provider's name is kept; its other settings are not read, and a value that is not a
    // mapping is passed over without an error.
    if (const Json* ap = Field(n, "auth-provider"); ap && ap->is_object())
      u.auth_provider = r.String(*ap, "name", where);
    c.users.emplace(name, std::move(u));
  }
  for (auto& [name, body] : Entries(root, "contexts", "context", r)) {
    const Json& n = *body;
    std::string where = fmt::format("context {}", gocompat::Quote(name));
    Context ctx;
    ctx.cluster = r.String(n, "cluster", where);
    ctx.user = r.String(n, "user", where);
    ctx.namespace_ = r.String(n, "namespace", where);
    c.contexts.emplace(name, std::move(ctx));
  }
  // The only place where field errors surface; until here `c` may hold empty values that stand for
  // rejected ones.
  if (r.err) return errors::Fail(*r.err);
  return c;
}

errors::Result<Config> LoadKubeconfigFile(const std::string& path) {
  // Only a regular file is read, so a FIFO or device cannot hold the reader up.
  auto text = fileio::ReadFile(path, kMaxKubeconfigBytes);
  if (!text) return errors::Fail(text.error());
  auto c = ParseKubeconfig(*text);
  if (!c) return c;
  std::error_code ec;
  // Relative paths in the file count from its own directory, not the working directory. With
  // "cfg/config" opened from "/work", the base is "/work/cfg" and the origin "/work/cfg/config".
  fs::path abs = fs::absolute(path, ec);
  ResolvePaths(*c, abs.parent_path(), abs.string());
  return c;
}

// Writes fields under the keys that ParseKubeconfig reads, leaving out optional ones that are
// empty or false, since a missing key reads back as the same value. Paths go out as they are held,
// so those of a loaded file are absolute. The origin of each entry is not written.
std::string WriteKubeconfig(const Config& c) {
  YAML::Emitter out;
  // Quoted so that a text such as "true" or "0123" remains a string for a YAML reader that guesses
  // types.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
  };
  // The inverse of Reader::Data: the bytes are held decoded and encoded again here.
  auto data = [&](const char* key, const std::string& v) {
    if (!v.empty()) out << YAML::Key << key << YAML::Value << Base64Encode(v);
  };
  auto flag = [&](const char* key, bool v) {
    if (v) out << YAML::Key << key << YAML::Value << true;
  };
  out << YAML::BeginMap;
  out << YAML::Key << "apiVersion" << YAML::Value << "v1";
  out << YAML::Key << "kind" << YAML::Value << "Config";
  out << YAML::Key << "current-context" << YAML::Value << YAML::DoubleQuoted << c.current_context;
  out << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, cl] : c.clusters) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::Key << "cluster" << YAML::Value << YAML::BeginMap;
    opt("server", cl.server);
    opt("tls-server-name", cl.tls_server_name);
    flag("insecure-skip-tls-verify", cl.insecure_skip_tls_verify);
    opt("certificate-authority", cl.certificate_authority);
    data("certificate-authority-data", cl.certificate_authority_data);
    opt("proxy-url", cl.proxy_url);
    flag("disable-compression", cl.disable_compression);
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "users" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, u] : c.users) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
    opt("client-certificate", u.client_certificate);
    data("client-certificate-data", u.client_certificate_data);
    opt("client-key", u.client_key);
    data("client-key-data", u.client_key_data);
    opt("token", u.token);
    opt("tokenFile", u.token_file);
    opt("username", u.username);
    opt("password", u.password);
    if (u.exec) {
      const ExecConfig& e = *u.exec;
      out << YAML::Key << "exec" << YAML::Value << YAML::BeginMap;
      opt("command", e.command);
      if (!e.args.empty()) {
        out << YAML::Key << "args" << YAML::Value << YAML::BeginSeq;
        for (const auto& a : e.args) out << YAML::DoubleQuoted << a;
        out << YAML::EndSeq;
      }
      if (!e.env.empty()) {
        out << YAML::Key << "env" << YAML::Value << YAML::BeginSeq;
        // Name and value are written even when empty, unlike the optional fields, because a
        // variable set to nothing differs from one that is not set.
        for (const auto& v : e.env)
          out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted
              << v.name << YAML::Key << "value" << YAML::Value << YAML::DoubleQuoted << v.value
              << YAML::EndMap;
        out << YAML::EndSeq;
      }
      opt("apiVersion", e.api_version);
      opt("installHint", e.install_hint);
      flag("provideClusterInfo", e.provide_cluster_info);
      opt("interactiveMode", e.interactive_mode);
      out << YAML::EndMap;
    }
    if (!u.auth_provider.empty())
      out << YAML::Key << "auth-provider" << YAML::Value << YAML::BeginMap << YAML::Key << "name"
          << YAML::Value << u.auth_provider << YAML::EndMap;
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "contexts" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, ctx] : c.contexts) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
    opt("cluster", ctx.cluster);
    opt("user", ctx.user);
    opt("namespace", ctx.namespace_);
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
  // The emitter does not end the document with a newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

errors::Result<Config> LoadingRules::Load() const {
  std::vector<std::string> files;
  if (!explicit_path.empty()) {
    // A file asked for by name must exist. Those from the precedence list may be missing and are
    // skipped below.
    if (!Exists(explicit_path))
      return errors::Fail(errors::Errorf("stat {}: {}", explicit_path, ErrnoText(errno)));
    files.push_back(explicit_path);
  } else {
    files = precedence;
  }
  Config merged;
  std::vector<errors::Error> errs;
  for (const auto& f : files) {
    if (explicit_path.empty() && !Exists(f)) continue;
    auto c = LoadKubeconfigFile(f);
    if (!c) {
      // Errors are collected instead of ending the loop, so one call reports every broken file. A
      // single one still fails the whole load, even when the others were read.
      errs.push_back(
          errors::Errorf("error loading config file {}: {}", gocompat::Quote(f), c.error()));
      continue;
    }
    if (merged.current_context.empty()) merged.current_context = c->current_context;
    // merge moves over only the names not yet present. If two files define cluster "dev", the
    // first file's entry stays whole and no fields are mixed in from the second.
    merged.clusters.merge(c->clusters);
    merged.users.merge(c->users);
    merged.contexts.merge(c->contexts);
  }
  if (auto e = errors::Join(errs)) return errors::Fail(*e);
  return merged;
}

// Picks one file where Load may read several: the explicit path whether or not it exists, else the
// first listed file that exists, else the first listed one, which may still have to be created.
// The result is empty only when there is neither a path nor a list.
std::string LoadingRules::DefaultFilename() const {
  if (!explicit_path.empty()) return explicit_path;
  for (const auto& f : precedence)
    if (Exists(f)) return f;
  return precedence.empty() ? "" : precedence.front();
}

LoadingRules DefaultLoadingRules() {
  LoadingRules rules;
  const char* env = std::getenv("KUBECONFIG");
  // A KUBECONFIG that is set but empty counts as unset and leads to the file under HOME.
  if (env && *env) {
    std::set<std::string> seen;
    std::string_view list = env;
    while (true) {
      size_t colon = list.find(':');
      std::string entry(list.substr(0, colon));
      // Empty and repeated entries are dropped while the order is kept: "a::b:a" gives a, then b.
      if (!entry.empty() && seen.insert(entry).second) rules.precedence.push_back(entry);
      // Tested after the entry is stored, since the last one has no colon behind it; substr with
      // npos has then taken the rest of the text.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the path is the relative ".kube/config", looked up from the working directory.
    rules.precedence.push_back((fs::path(home ? home : "") / ".kube" / "config").string());
  }
  return rules;
}

// Reads the environment anew on each call, so a changed KUBECONFIG takes effect at once.
std::string DefaultKubeconfigPath() { return DefaultLoadingRules().DefaultFilename(); }

}  // namespace platform::kube

/*
 * Turns a parsed YAML node tree into a ClientConfig and answers questions about contexts,
 * environment settings and feature flags from it. DecodeClientConfig walks the root mapping with
 * one Decoder, which notes type mismatches and carries on, so a single error can report them all.
 * The lookups then work on the decoded fields: an active context is found by taking the name
 * stored for its type and searching the known contexts for it. Pointers they return lead into the
 * ClientConfig itself, so they last only while it lives and the container concerned is not
 * changed.
 */
#include "config/client_config.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace config {

using nodeutils::Kind;
using nodeutils::Node;

const std::vector<ContextType>& KnownContextTypes() {
  static const std::vector<ContextType> kTypes = {kContextTypeK8s, kContextTypeVelquor};
  return kTypes;
}

errors::Result<const Context*> ClientConfig::GetContext(const std::string& name) const {
  // Linear search in file order: with duplicate names the first one wins and later ones can't be
  // reached by name. Adding to KnownContexts may reallocate it and invalidate pointers returned
  // earlier.
  for (const auto& c : KnownContexts)
    if (c.Name == name) return &c;
  return errors::Fail(errors::New(fmt::format("could not find context {}", platform::gocompat::Quote(name))));
}

bool ClientConfig::HasContext(const std::string& name) const { return GetContext(name).has_value(); }

errors::Result<const Context*> ClientConfig::GetActiveContext(const ContextType& type) const {
  auto it = CurrentContext.find(type);
  // An empty name counts as unset. Without this test it would go on to GetContext, where it could
  // match a context decoded without a name.
  if (it == CurrentContext.end() || it->second.empty())
    return errors::Fail(errors::New(fmt::format("no current context set for type {}", platform::gocompat::Quote(type))));
  // The search goes by name alone; the found context's own ContextType is not compared with the
  // requested type.
  auto ctx = GetContext(it->second);
  if (!ctx) return errors::Fail(errors::Errorf("unable to get current context: {}", ctx.error()));
  return *ctx;
}

std::map<ContextType, const Context*> ClientConfig::GetAllActiveContextsMap() const {
  std::map<ContextType, const Context*> out;
  for (const auto& type : KnownContextTypes()) {
    auto ctx = GetActiveContext(type);
    // Errors are dropped here: a type with no current context, or with a name that matches none,
    // is just absent from the map. Types outside KnownContextTypes are not looked at, even if
    // CurrentContext has them.
    if (ctx && *ctx) out[type] = *ctx;
  }
  return out;
}

std::vector<std::string> ClientConfig::GetAllActiveContextsList() const {
  std::vector<std::string> out;
  // The order is that of the map's keys, so "kubernetes" comes before "velquor". A context active
  // for both types is listed twice.
  for (const auto& [type, ctx] : GetAllActiveContextsMap()) out.push_back(ctx->Name);
  return out;
}

errors::Status ClientConfig::SetActiveContext(const ContextType& type, const std::string& name) {
  CurrentContext[type] = name;
  auto ctx = GetContext(name);
  if (!ctx) return errors::Fail(ctx.error());
  return {};
}

const std::map<std::string, std::string>* ClientConfig::GetEnvConfigurations() const {
  // Null means that no env section was decoded; a section that is present but empty gives a
  // pointer to an empty map.
  if (!ClientOpts || !ClientOpts->Env) return nullptr;
  return &*ClientOpts->Env;
}

errors::Result<const PluginFeatureMap*> ClientConfig::GetAllFeatureFlags() const {
  if (!ClientOpts || !ClientOpts->Features) return errors::Fail(errors::New("not found"));
  return &*ClientOpts->Features;
}

bool ClientConfig::IsFeatureFlagSet(const std::string& plugin, const std::string& feature) const {
  if (!ClientOpts || !ClientOpts->Features) return false;
  auto it = ClientOpts->Features->find(plugin);
  // Tests presence only: a feature whose value is "false" still counts as set.
  // IsConfigFeatureActivated is the one that reads the value.
  return it != ClientOpts->Features->end() && it->second.contains(feature);
}

errors::Result<std::pair<std::string, std::string>> SplitFeaturePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    // Empty pieces are kept, so "features.a." splits into "features", "a" and "" and passes the
    // count below, while "features.a.b.c" gives four pieces and fails. After a trailing dot, start
    // equals the path's length, which substr accepts and answers with an empty string.
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3)
    return errors::Fail(errors::New(fmt::format(
        "unable to parse feature name config parameter into three parts [{}]  (was expecting "
        "features.<plugin>.<feature>)",
        path)));
  if (parts[0] != "features")
    return errors::Fail(errors::New(fmt::format(
        "unsupported feature config path parameter [{}] (was expecting 'features.<plugin>.<feature>')",
        parts[0])));
  return std::pair{parts[1], parts[2]};
}

errors::Result<bool> ClientConfig::IsConfigFeatureActivated(const std::string& path) const {
  // The path is checked before the options, so a malformed one is an error even when no features
  // are configured. A well-formed path to an absent plug-in or feature is plain false, and a
  // stored value that can't be parsed is an error again.
  auto split = SplitFeaturePath(path);
  if (!split) return errors::Fail(split.error());
  if (!ClientOpts || !ClientOpts->Features) return false;
  auto plugin = ClientOpts->Features->find(split->first);
  if (plugin == ClientOpts->Features->end()) return false;
  auto value = plugin->second.find(split->second);
  if (value == plugin->second.end()) return false;
  auto b = platform::gocompat::ParseBool(value->second);
  if (!b)
    return errors::Fail(errors::New(fmt::format("error converting {} entry '{}' to boolean value: {}", path,
                                                value->second, b.error().Message())));
  return *b;
}

// ---- decoding ----

namespace {

// Collects type mismatches the way a YAML decoder reports them and carries on.
class Decoder {
 public:
  // Filled in the order the nodes are visited. One entry is enough to make DecodeClientConfig
  // fail, so the methods below can leave a field at its default after a mismatch.
  std::vector<std::string> problems;

  void Mismatch(const Node& n, std::string_view into) {
    std::string shown;
    if (n.kind == Kind::Scalar) {
      std::string v = n.value;
      // Values over 10 bytes are cut to 7 plus three dots, so at most 10 are shown: "kubernetes"
      // stays whole, "kubernetes1" becomes "kuberne...".
      if (v.size() > 10) v = v.substr(0, 7) + "...";
      shown = " `" + v + "`";
    }
    problems.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, n.ShortTag(), shown, into));
  }

  bool IsNull(const Node& n) { return n.kind == Kind::Scalar && n.ShortTag() == "!!null"; }

  void Str(const Node& n, std::string& out) {
    // Null is not a mismatch; the target keeps the value it had.
    if (IsNull(n)) return;
    if (n.kind != Kind::Scalar) return Mismatch(n, "string");
    // The scalar's text is taken whatever its tag, so an unquoted true or 12 is stored as text.
    // Flags such as Insecure and the feature values therefore stay strings here.
    out = n.value;
  }

  void StrList(const Node& n, std::vector<std::string>& out) {
    if (IsNull(n)) return;
    if (n.kind != Kind::Sequence) return Mismatch(n, "[]string");
    for (const auto& item : n.content) {
      std::string s;
      Str(item, s);
      // Appended even if Str left it untouched, so a null item becomes an empty string and the
      // later items keep their positions.
      out.push_back(s);
    }
  }

  template <typename F>
  bool Map(const Node& n, std::string_view into, F&& each) {
    // The result tells callers whether a mapping was there at all: false for null or another kind,
    // true for an empty mapping or one with mismatches inside. They use it to decide whether to
    // fill an optional field.
    if (IsNull(n)) return false;
    if (n.kind != Kind::Mapping) {
      Mismatch(n, into);
      return false;
    }
    // Keys and values alternate in content, so two pairs make four nodes, visited at i = 0 and 2.
    // The i + 1 bound keeps the value access in range.
    for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
      std::string key;
      Str(n.content[i], key);
      // Called for every pair, also with an empty key when the key node is null or not a scalar. A
      // repeated key comes through again, so for plain strings a later non-null scalar replaces
      // the earlier one.
      each(key, n.content[i + 1]);
    }
    return true;
  }

  void StrMap(const Node& n, std::string_view into, std::map<std::string, std::string>& out) {
    // out[k] creates the entry before Str looks at the value, so a key with a null value is kept
    // with an empty string. IsFeatureFlagSet then reports such a feature as set.
    Map(n, into, [&](const std::string& k, const Node& v) { Str(v, out[k]); });
  }

  void Auth(const Node& n, GlobalServerAuth& a) {
    // Keys are matched exactly, including case and the mixed spellings "IDToken" and
    // "refresh_token"; a key that matches no branch is skipped without a problem entry.
    Map(n, "config.GlobalServerAuth", [&](const std::string& k, const Node& v) {
      if (k == "issuer") Str(v, a.Issuer);
      else if (k == "userName") Str(v, a.UserName);
      else if (k == "permissions") StrList(v, a.Permissions);
      else if (k == "accessToken") Str(v, a.AccessToken);
      else if (k == "IDToken") Str(v, a.IDToken);
      else if (k == "refresh_token") Str(v, a.RefreshToken);
      else if (k == "expiration") Str(v, a.Expiration);
      else if (k == "type") Str(v, a.Type);
    });
  }

  void Ctx(const Node& n, Context& c) {
    Map(n, "config.Context", [&](const std::string& k, const Node& v) {
      if (k == "name") Str(v, c.Name);
      else if (k == "contextType") Str(v, c.ContextType);
      else if (k == "globalOpts") {
        // Filled locally and assigned only if Map saw a mapping: "globalOpts: {}" gives a present
        // value with blank fields, while a null leaves GlobalOpts empty. The other optional
        // sections follow the same pattern.
        GlobalServer g;
        if (Map(v, "config.GlobalServer", [&](const std::string& gk, const Node& gv) {
              if (gk == "endpoint") Str(gv, g.Endpoint);
              else if (gk == "auth") Auth(gv, g.Auth);
            }))
          c.GlobalOpts = g;
      } else if (k == "clusterOpts") {
        ClusterServer s;
        if (Map(v, "config.ClusterServer", [&](const std::string& sk, const Node& sv) {
              if (sk == "endpoint") Str(sv, s.Endpoint);
              else if (sk == "path") Str(sv, s.Path);
              else if (sk == "context") Str(sv, s.Context);
            }))
          c.ClusterOpts = s;
      } else if (k == "additionalMetadata") {
        // Values stay nodes and are not decoded, so any shape is accepted under these keys.
        Map(v, "map[string]interface {}", [&](const std::string& mk, const Node& mv) { c.AdditionalMetadata[mk] = mv; });
      }
    });
  }

  void Discovery(const Node& n, PluginDiscovery& d) {
    Map(n, "config.PluginDiscovery", [&](const std::string& k, const Node& v) {
      // The four kinds are independent tests on each key, not alternatives for the whole entry: a
      // source with both "oci" and "local" gets both fields set.
      if (k == "oci") {
        OCIDiscovery o;
        if (Map(v, "config.OCIDiscovery", [&](const std::string& f, const Node& fv) {
              if (f == "name") Str(fv, o.Name);
              else if (f == "image") Str(fv, o.Image);
            }))
          d.OCI = o;
      } else if (k == "rest") {
        GenericRESTDiscovery r;
        if (Map(v, "config.GenericRESTDiscovery", [&](const std::string& f, const Node& fv) {
              if (f == "name") Str(fv, r.Name);
              else if (f == "endpoint") Str(fv, r.Endpoint);
              else if (f == "basePath") Str(fv, r.BasePath);
            }))
          d.REST = r;
      } else if (k == "k8s") {
        KubernetesDiscovery kd;
        if (Map(v, "config.KubernetesDiscovery", [&](const std::string& f, const Node& fv) {
              if (f == "name") Str(fv, kd.Name);
              else if (f == "path") Str(fv, kd.Path);
              else if (f == "context") Str(fv, kd.Context);
              else if (f == "kubeConfigBytes") Str(fv, kd.KubeConfigBytes);
              else if (f == "version") Str(fv, kd.Version);
            }))
          d.Kubernetes = kd;
      } else if (k == "local") {
        LocalDiscovery l;
        if (Map(v, "config.LocalDiscovery", [&](const std::string& f, const Node& fv) {
              if (f == "name") Str(fv, l.Name);
              else if (f == "path") Str(fv, l.Path);
            }))
          d.Local = l;
      }
    });
  }
};

}  // namespace

errors::Result<ClientConfig> DecodeClientConfig(const Node& root) {
  ClientConfig cfg;
  Decoder d;
  // The result can be ignored: a null root yields an empty configuration, and a root of another
  // kind has already been noted as a problem.
  d.Map(root, "config.ClientConfig", [&](const std::string& k, const Node& v) {
    if (k == "contexts") {
      // Returns from the callback only, so decoding goes on with the next key.
      if (d.IsNull(v)) return;
      if (v.kind != Kind::Sequence) return d.Mismatch(v, "[]*config.Context");
      for (const auto& item : v.content) {
        Context c;
        d.Ctx(item, c);
        // Each list item adds an entry, so a null one becomes a context with an empty name.
        cfg.KnownContexts.push_back(std::move(c));
      }
    } else if (k == "currentContext") {
      d.StrMap(v, "map[config.ContextType]string", cfg.CurrentContext);
    } else if (k == "clientOptions") {
      ClientOptions o;
      if (d.Map(v, "config.ClientOptions", [&](const std::string& ok, const Node& ov) {
            if (ok == "features") {
              PluginFeatureMap features;
              if (d.Map(ov, "map[string]config.FeatureMap", [&](const std::string& plugin, const Node& fm) {
                    // features[plugin] creates the plug-in's entry first, so a plug-in with a null
                    // value stays in the map with no features.
                    d.StrMap(fm, "config.FeatureMap", features[plugin]);
                  }))
                o.Features = std::move(features);
            } else if (ok == "env") {
              std::map<std::string, std::string> env;
              d.StrMap(ov, "map[string]string", env);
              // StrMap gives no result to test, so null is checked here to keep an absent value
              // apart from an empty mapping. A value of the wrong kind also gets here, but its
              // noted problem makes the whole decoding fail.
              if (!d.IsNull(ov)) o.Env = std::move(env);
            }
          }))
        cfg.ClientOpts = std::move(o);
    } else if (k == "cli") {
      CoreCliOptions c;
      if (d.Map(v, "config.CoreCliOptions", [&](const std::string& ck, const Node& cv) {
            if (ck == "ceipOptIn") d.Str(cv, c.CEIPOptIn);
            else if (ck == "cliId") d.Str(cv, c.CLIId);
            else if (ck == "telemetry") {
              TelemetryOptions t;
              if (d.Map(cv, "config.TelemetryOptions", [&](const std::string& tk, const Node& tv) {
                    if (tk == "source") d.Str(tv, t.Source);
                  }))
                c.Telemetry = t;
            } else if (ck == "discoverySources") {
              if (d.IsNull(cv)) return;
              if (cv.kind != Kind::Sequence) return d.Mismatch(cv, "[]config.PluginDiscovery");
              for (const auto& item : cv.content) {
                PluginDiscovery pd;
                d.Discovery(item, pd);
                c.DiscoverySources.push_back(std::move(pd));
              }
            }
          }))
        cfg.CoreCliOpts = std::move(c);
    } else if (k == "certs") {
      if (d.IsNull(v)) return;
      if (v.kind != Kind::Sequence) return d.Mismatch(v, "[]*config.Cert");
      for (const auto& item : v.content) {
        Cert c;
        d.Map(item, "config.Cert", [&](const std::string& ck, const Node& cv) {
          if (ck == "host") d.Str(cv, c.Host);
          else if (ck == "caCertData") d.Str(cv, c.CACertData);
          else if (ck == "insecure") d.Str(cv, c.Insecure);
          else if (ck == "skipCertVerify") d.Str(cv, c.SkipCertVerify);
        });
        cfg.Certs.push_back(std::move(c));
      }
    }
  });
  // Checked once at the end so that the message lists every mismatch, one indented line for each.
  // The partly filled cfg is dropped and never reaches the caller.
  if (!d.problems.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& p : d.problems) msg += "\n  " + p;
    return errors::Fail(errors::New(msg));
  }
  return cfg;
}

}  // namespace config

#pragma once
// The model of the ozv configuration file shared by the host program and its plug-ins, and the
// operations the front end uses on it. This program only reads the file.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/nodeutils/node.h"
#include "platform/errors/errors.h"

namespace config {

namespace errors = platform::errors;

using ContextType = std::string;
inline const ContextType kContextTypeK8s = "kubernetes";
inline const ContextType kContextTypeVelquor = "velquor";
/// The known context types, in order.
const std::vector<ContextType>& KnownContextTypes();

struct ClusterServer {
  std::string Endpoint;  // endpoint
  std::string Path;      // path: kubeconfig file
  std::string Context;   // context: kubeconfig context name
};

struct GlobalServerAuth {
  std::string Issuer;
  std::string UserName;
  std::vector<std::string> Permissions;
  std::string AccessToken;
  std::string IDToken;
  std::string RefreshToken;
  std::string Expiration;  // a point in time, as written in the file
  std::string Type;
};

struct GlobalServer {
  std::string Endpoint;
  GlobalServerAuth Auth;
};

struct Context {
  std::string Name;
  config::ContextType ContextType;
  std::optional<GlobalServer> GlobalOpts;
  std::optional<ClusterServer> ClusterOpts;
  std::map<std::string, nodeutils::Node> AdditionalMetadata;
};

struct OCIDiscovery {
  std::string Name, Image;
};
struct GenericRESTDiscovery {
  std::string Name, Endpoint, BasePath;
};
struct KubernetesDiscovery {
  std::string Name, Path, Context, KubeConfigBytes, Version;
};
struct LocalDiscovery {
  std::string Name, Path;
};
struct PluginDiscovery {
  std::optional<OCIDiscovery> OCI;
  std::optional<GenericRESTDiscovery> REST;
  std::optional<KubernetesDiscovery> Kubernetes;
  std::optional<LocalDiscovery> Local;
};

struct TelemetryOptions {
  std::string Source;
};

struct CoreCliOptions {
  std::string CEIPOptIn;
  std::vector<PluginDiscovery> DiscoverySources;
  std::string CLIId;
  std::optional<TelemetryOptions> Telemetry;
};

using FeatureMap = std::map<std::string, std::string>;
using PluginFeatureMap = std::map<std::string, FeatureMap>;

struct ClientOptions {
  std::optional<PluginFeatureMap> Features;
  std::optional<std::map<std::string, std::string>> Env;
};

struct Cert {
  std::string Host, CACertData, Insecure, SkipCertVerify;
};

struct ClientConfig {
  std::vector<Context> KnownContexts;                     // contexts
  std::map<ContextType, std::string> CurrentContext;      // currentContext
  std::optional<ClientOptions> ClientOpts;                // clientOptions
  std::optional<CoreCliOptions> CoreCliOpts;              // cli
  std::vector<Cert> Certs;                                // certs

  /// The first context with that name, whatever its type.
  errors::Result<const Context*> GetContext(const std::string& name) const;
  bool HasContext(const std::string& name) const;
  errors::Result<const Context*> GetActiveContext(const ContextType& type) const;
  std::map<ContextType, const Context*> GetAllActiveContextsMap() const;
  std::vector<std::string> GetAllActiveContextsList() const;
  errors::Status SetActiveContext(const ContextType& type, const std::string& name);
  const std::map<std::string, std::string>* GetEnvConfigurations() const;
  errors::Result<const PluginFeatureMap*> GetAllFeatureFlags() const;
  bool IsFeatureFlagSet(const std::string& plugin, const std::string& feature) const;
  errors::Result<bool> IsConfigFeatureActivated(const std::string& path) const;
};

/// Splits "features.<plugin>.<feature>" into the plug-in and feature names.
errors::Result<std::pair<std::string, std::string>> SplitFeaturePath(const std::string& path);

/// Decodes a document's root mapping into the model; unknown keys are ignored.
errors::Result<ClientConfig> DecodeClientConfig(const nodeutils::Node& root);

}  // namespace config

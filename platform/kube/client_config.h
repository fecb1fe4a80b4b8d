#pragma once
// A kubeconfig seen through one context: the REST configuration and namespace it gives.

#include <cstddef>
#include <string>

#include "platform/errors/errors.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest_config.h"

namespace platform::kube {

/// Largest file a configuration names (token, certificate authority, certificate, key).
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{8} << 20;

/// The content of a file that a configuration names (token, certificate, key): only a regular
/// file of at most kMaxConfigFileBytes is read, so that a FIFO, device or huge file cannot block
/// or flood the client. Errors read "open <path>: ..." or "read <path>: ...".
errors::Result<std::string> ReadConfigFile(const std::string& path);

/// Values that replace what the kubeconfig says.
struct ConfigOverrides {
  std::string context;     ///< use this context instead of the current one
  std::string namespace_;  ///< use this namespace instead of the context's
};

class ClientConfig {
 public:
  ClientConfig(Config raw, ConfigOverrides overrides = {});

  /// Loads with the rules and applies the overrides.
  static errors::Result<ClientConfig> Load(const LoadingRules& rules,
                                           ConfigOverrides overrides = {});
  /// Parses kubeconfig text (relative paths stay relative to the working directory).
  static errors::Result<ClientConfig> FromText(std::string_view text,
                                               ConfigOverrides overrides = {});

  const Config& raw() const { return raw_; }
  /// The context in use: the override, else the current context.
  std::string ContextName() const;

  /// Checks the context, its cluster and its user and builds the REST configuration.
  /// Errors read "invalid configuration: ...".
  errors::Result<RestConfig> ToRestConfig() const;

  /// The namespace override, else the context's namespace, else "default". A context that the
  /// configuration lacks is an error.
  errors::Result<std::string> Namespace() const;

 private:
  Config raw_;
  ConfigOverrides overrides_;
};

}  // namespace platform::kube

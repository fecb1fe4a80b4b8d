#pragma once
// Registry credentials from the user's container-tool configuration (config.json in
// ~/.docker, or the directory named by DOCKER_CONFIG or by the caller): inline `auths`
// entries, a default credential store (`credsStore`) and per-registry helpers (`credHelpers`),
// the helpers being the programs docker-credential-<name>.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::oci {

/// What a registry may be authenticated with. All fields empty means anonymous.
struct Credential {
  std::string username;
  std::string password;
  std::string identity_token;  ///< refresh token for the token endpoint
  std::string registry_token;  ///< bearer token used as is

  bool Anonymous() const {
    return username.empty() && password.empty() && identity_token.empty() && registry_token.empty();
  }
};

/// Looks up the credential for a registry name as written in references ("docker.io",
/// "localhost:5000"). Anonymous when nothing is configured.
using CredentialFunc = std::function<errors::Result<Credential>(std::string_view registry)>;

/// The parsed configuration file.
class Keychain {
 public:
  /// Reads config.json from config_dir, else $DOCKER_CONFIG, else $HOME/.docker. A missing file
  /// gives an empty keychain; an unreadable or malformed one an error.
  static errors::Result<Keychain> Load(const std::optional<std::string>& config_dir = {});
  /// Parses the text of a configuration file.
  static errors::Result<Keychain> Parse(std::string_view json);

  /// The credential for registry: its credHelpers entry, else credsStore, else auths.
  errors::Result<Credential> Resolve(std::string_view registry) const;

  /// How long a helper may run.
  std::chrono::milliseconds helper_timeout{30000};

 private:
  struct AuthEntry {
    std::string auth, username, password, identity_token, registry_token;
  };
  errors::Result<Credential> FromAuths(std::string_view registry) const;

  std::map<std::string, AuthEntry> auths_;
  std::string creds_store_;
  std::map<std::string, std::string> cred_helpers_;
};

/// Runs docker-credential-<helper> get for server (the key the helper stores it under).
/// "credentials not found" is anonymous, not an error.
errors::Result<Credential> RunCredentialHelper(std::string_view helper, std::string_view server,
                                               std::chrono::milliseconds timeout);

/// The key a registry's credentials are stored under ("https://index.docker.io/v1/" for
/// docker.io, the registry name otherwise).
std::string CredentialServerKey(std::string_view registry);

}  // namespace platform::oci

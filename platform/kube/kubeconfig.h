#pragma once
// Kubeconfig files: their records, loading (one file, or the merged list of the usual loading
// rules) and writing back to text.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::kube {

/// One API server.
struct Cluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       ///< path of a PEM file
  std::string certificate_authority_data;  ///< PEM bytes (decoded); wins over the file
  std::string proxy_url;
  bool disable_compression = false;
  std::string location_of_origin;  ///< the file this entry came from (not written)
};

struct ExecEnvVar {
  std::string name;
  std::string value;
};

/// A credential plug-in: a program whose standard output is an ExecCredential.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string api_version;  ///< client.authentication.k8s.io/v1 or /v1beta1
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  ///< Never, IfAvailable or Always
};

/// One user's credentials.
struct AuthInfo {
  std::string client_certificate;       ///< path
  std::string client_certificate_data;  ///< PEM bytes (decoded)
  std::string client_key;               ///< path
  std::string client_key_data;          ///< PEM bytes (decoded)
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::string auth_provider;  ///< name of a legacy auth provider (not supported, kept for errors)
  std::string location_of_origin;
};

struct Context {
  std::string cluster;
  std::string user;
  std::string namespace_;
  std::string location_of_origin;
};

/// A kubeconfig, or the merge of several.
struct Config {
  std::string current_context;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> users;
  std::map<std::string, Context> contexts;
};

/// Parses kubeconfig text (YAML or JSON). Relative paths are left as they are.
errors::Result<Config> ParseKubeconfig(std::string_view text);

/// Reads and parses one file; relative paths in it (certificate files, token file, a plug-in
/// command with a '/') are resolved against the file's directory.
errors::Result<Config> LoadKubeconfigFile(const std::string& path);

/// Largest kubeconfig file read.
inline constexpr std::size_t kMaxKubeconfigBytes = std::size_t{8} << 20;

/// Writes the configuration as kubeconfig text ("-data" fields in Base64).
std::string WriteKubeconfig(const Config& config);

/// Where kubeconfig files are looked for.
struct LoadingRules {
  /// A file that must exist; when set, it alone is read.
  std::string explicit_path;
  /// Files merged in order when no explicit path is set; missing ones are skipped.
  std::vector<std::string> precedence;

  /// Loads and merges: for each name (cluster, user, context) and for the current context, the
  /// first file that sets it wins. No existing file gives an empty configuration.
  errors::Result<Config> Load() const;

  /// The one file to use when a single file is needed: the explicit path, else the first
  /// existing file of the precedence list, else its first entry.
  std::string DefaultFilename() const;
};

/// The usual rules: the colon-separated KUBECONFIG list (empty entries and duplicates dropped),
/// else ~/.kube/config.
LoadingRules DefaultLoadingRules();

/// DefaultLoadingRules().DefaultFilename().
std::string DefaultKubeconfigPath();

}  // namespace platform::kube

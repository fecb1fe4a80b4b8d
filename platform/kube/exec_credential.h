#pragma once
// Credentials from an exec plug-in: the program named by a kubeconfig user's "exec" section
// prints an ExecCredential (client.authentication.k8s.io v1 or v1beta1) on its standard output.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/kube/kubeconfig.h"

namespace platform::kube {

/// What one run of a plug-in gave.
struct ExecCredential {
  std::string token;
  std::string client_certificate_data;  ///< PEM
  std::string client_key_data;          ///< PEM
  /// When the credential stops being valid; none means it never expires.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

/// Parses a plug-in's output, checking that its version is `api_version`.
errors::Result<ExecCredential> ParseExecCredential(std::string_view output,
                                                   std::string_view api_version);

/// Runs a plug-in (without a shell) on demand and keeps its credential until it expires or is
/// dropped. Thread-safe; shared by every request of a client.
class ExecCredentialProvider {
 public:
  /// `cluster` is passed to the plug-in when the configuration asks for cluster information.
  ExecCredentialProvider(ExecConfig config, Cluster cluster);

  /// The cached credential, or a fresh one from a new run of the plug-in.
  errors::Result<ExecCredential> Get();
  /// Forgets the cached credential (after the server refused it) so that Get runs the plug-in.
  void Invalidate();
  /// How many times the plug-in has run.
  int runs() const;

 private:
  errors::Result<ExecCredential> Run();

  ExecConfig config_;
  Cluster cluster_;
  mutable std::mutex mu_;
  std::optional<ExecCredential> cached_;
  int runs_ = 0;
};

/// The provider of this process for a plug-in configuration and cluster: every client made
/// from the same kubeconfig entries shares it, so the plug-in runs once per process and again
/// only when its credential has expired or was refused.
std::shared_ptr<ExecCredentialProvider> SharedExecCredentialProvider(const ExecConfig& config,
                                                                     const Cluster& cluster);

}  // namespace platform::kube

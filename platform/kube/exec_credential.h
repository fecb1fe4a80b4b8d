#pragma once
// Credentials from an exec plug-in: the program named by a kubeconfig user's "exec" section
// prints an ExecCredential (client.authentication.k8s.io v1 or v1beta1) on its standard output.

#include <chrono>
#include <cstddef>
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

/// Parses a plug-in's output, checking that its version is `api_version` and that every field
/// has its JSON type. No part of the output is quoted in an error: it may hold the secret.
errors::Result<ExecCredential> ParseExecCredential(std::string_view output,
                                                   std::string_view api_version);

/// Whether a plug-in of `interactive_mode` gets our standard input (a terminal) and is told it
/// is interactive; an error when the mode asks for a terminal that is not there.
errors::Result<bool> ExecInteractive(std::string_view interactive_mode, bool stdin_is_terminal);

/// Most bytes a plug-in may write to standard output; one that writes more is stopped.
inline constexpr std::size_t kMaxExecOutputBytes = std::size_t{1} << 20;

/// Runs a plug-in (without a shell) on demand and keeps its credential until it expires or is
/// dropped. Thread-safe; shared by every request of a client.
class ExecCredentialProvider {
 public:
  /// `cluster` is passed to the plug-in when the configuration asks for cluster information.
  ExecCredentialProvider(ExecConfig config, Cluster cluster);

  /// The cached credential, or a fresh one from a new run of the plug-in. A run that outlasts
  /// `timeout` (zero: no limit) is killed with every process it started.
  errors::Result<ExecCredential> Get(std::chrono::milliseconds timeout = {});
  /// Forgets the cached credential (after the server refused it) so that Get runs the plug-in.
  void Invalidate();
  /// How many times the plug-in has run.
  int runs() const;

 private:
  errors::Result<ExecCredential> Run(std::chrono::milliseconds timeout);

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

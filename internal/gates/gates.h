#pragma once
// The rootless decision and its readiness gates. Whether a bake runs its build engine in process
// and rootless is decided once, from BAKER_FF_ROOTLESS_BUILDKIT; the decision carries the
// engine's state directory. Before a rootless bake, seven gates look at the host (user
// namespaces, distribution restrictions, subordinate ID ranges, the snapshotter the engine will
// pick, the state directory) and the first that fails stops the bake, saying what was found and
// what the host owner has to change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/types/feature_flags.h"
#include "platform/errors/errors.h"

namespace internal::gates {

/// Declared for the local Kubernetes image flag; nothing here returns it.
extern const platform::errors::Error ErrLocalK8sImagePathUnset;

enum class GateStatus : int { Pass = 0, Warn = 1, Fail = 2 };

/// "PASS", "WARN", "FAIL", or "INVALID" for any other value.
std::string String(GateStatus s);

/// The outcome of one gate. Only Fail stops a bake.
struct GateResult {
  std::string Name;
  GateStatus Status = GateStatus::Pass;
  /// What was found.
  std::string Detail;
  /// What to change; empty when nothing is to be done.
  std::string Remediation;

  bool operator==(const GateResult&) const = default;
};

/// What the gates read of the machine and of this process. Tests present any host through it.
struct Host {
  /// The host files ("/proc/sys/...", "/etc/subuid", "/dev/fuse", "/proc/self/mountinfo") are
  /// read below this directory.
  std::string root = "/";
  bool in_user_namespace = false;
  uint32_t euid = 0;
  /// The invoking user's name, or why it cannot be determined.
  platform::errors::Result<std::string> user = std::string();

  /// This process on this machine.
  static Host Live();
  /// The path of a host file below root.
  std::string Path(const std::string& host_path) const;
};

/// Whether a bake runs rootless, and where the embedded engine keeps its state.
class RootlessDecision {
 public:
  /// The disabled decision.
  RootlessDecision() = default;

  bool Enabled() const { return enabled_; }
  /// Empty when not enabled.
  const std::string& StateDir() const { return state_dir_; }
  /// "rootless-buildkit: enabled, state-dir=<dir>" or "rootless-buildkit: disabled".
  std::string String() const;
  /// Nothing when not enabled; otherwise the gates over the state directory on the live host.
  platform::errors::Status Preflight() const;
  platform::errors::Status Preflight(const Host& host) const;

 private:
  friend RootlessDecision ResolveRootless(const pkg::types::FeatureFlags* flags);
  RootlessDecision(bool enabled, std::string state_dir) : enabled_(enabled), state_dir_(std::move(state_dir)) {}
  bool enabled_ = false;
  std::string state_dir_;
};

/// Enabled, with the engine host's default state directory, when BAKER_FF_ROOTLESS_BUILDKIT is
/// on in flags (read from the environment when flags is null); disabled otherwise.
RootlessDecision ResolveRootless(const pkg::types::FeatureFlags* flags);

/// Whether any result failed.
bool AnyFailed(const std::vector<GateResult>& results);
/// The first failed result in list order.
std::optional<GateResult> FirstFailure(const std::vector<GateResult>& results);

/// The title, a rule of "=" as long as it, then one line per result with the names padded to
/// one width, and under a result with a remediation a line "-> <remediation>" aligned with the
/// details.
std::string Report(const std::string& title, const std::vector<GateResult>& results);

/// The seven gates in order; a single failed "state-dir" result when state_dir is empty.
std::vector<GateResult> rootlessPreconditions(const std::string& state_dir, const Host& host);

/// The gates, their report logged at DEBUG, and the first failure as the error
/// "rootless BuildKit preflight [<name>]: <detail> — <remediation>".
platform::errors::Status rootlessPreflight(const std::string& state_dir, const Host& host);

/// Gates 3 and 4: PASS when the setting is absent or holds want exactly.
GateResult unshareOnlySysctlGate(const std::string& name, const std::string& path, const std::string& want,
                                 const std::string& remediation, const Host& host);

/// Whether the file gives user a subordinate range: a line "user:start:count" with a count above 0.
platform::errors::Result<bool> subordinateRangePresent(const std::string& path, const std::string& user);

/// The mount options of the mount that holds dir, by the longest matching mount point in
/// mountinfo; nothing when unknown.
std::optional<std::string> mountOptionsFor(const std::string& dir, const std::string& mountinfo_path);

}  // namespace internal::gates

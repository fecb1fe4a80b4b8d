#pragma once
// The checks before a bake starts its long build: the artefacts directory must exist or be
// creatable, and a bake that is not rootless needs the host's build daemon to answer on its
// default socket. Every failure joins a sentinel of this package with the operation and its
// cause, so callers can tell the kind of failure.

#include <functional>
#include <string>
#include <vector>

#include "internal/gates/gates.h"
#include "pkg/types/feature_flags.h"
#include "platform/errors/errors.h"

namespace internal::bakery::prebake {

extern const platform::errors::Error ErrOutputDirExistenceCheck;  // "prebake/output_dir: existence check failed"
extern const platform::errors::Error ErrOutputDirCreate;          // "prebake/output_dir: create failed"
extern const platform::errors::Error ErrBuildKitClientInit;       // "prebake/buildkit: grpc client init failed"
extern const platform::errors::Error ErrBuildKitStreamOpen;       // "prebake/buildkit: stream open failed"
extern const platform::errors::Error ErrBuildKitConnect;          // "prebake/buildkit: connect failed"
/// Declared for hosts and flags this system has no checks for; nothing returns them.
extern const platform::errors::Error ErrHyperVOpenSession;
extern const platform::errors::Error ErrHyperVHostProbe;
extern const platform::errors::Error ErrHyperVInsufficientCPUs;
extern const platform::errors::Error ErrHyperVInsufficientMemory;
extern const platform::errors::Error ErrLocalK8sImagePathUnset;

/// One check: nothing, or why the bake cannot start.
using Check = std::function<platform::errors::Status()>;

/// The output-directory check, then the platform checks in order; the first failure is returned.
/// flags are read from the environment when null.
platform::errors::Status Checks(const std::string& artifacts_dir, const gates::RootlessDecision& decision,
                                const pkg::types::FeatureFlags* flags);

/// Passes when the path exists, whatever it is; creates a missing directory (mode 0755, parents
/// included).
platform::errors::Status checkOutputDir(const std::string& dir);

/// None for a rootless bake, otherwise the daemon check.
std::vector<Check> platformChecks(const std::string& artifacts_dir, const gates::RootlessDecision& decision,
                                  const pkg::types::FeatureFlags* flags);

/// Connects to the daemon at its default address and sends it an empty message; no reply is read.
platform::errors::Status checkBuildKit();

}  // namespace internal::bakery::prebake

#pragma once
// The checks before a bake starts its long build: the artefacts folder must be absent (it is made)
// or an empty folder, which no other bake uses, and a bake that is not rootless needs the host's
// build daemon to answer on its default socket. Every failure of a check joins a sentinel of this
// package with the operation and its cause, so callers can tell the kind of failure.

#include <functional>
#include <string>
#include <vector>

#include "internal/gates/gates.h"
#include "pkg/types/feature_flags.h"
#include "platform/errors/errors.h"
#include "platform/filelock/filelock.h"

namespace internal::bakery::prebake {

extern const platform::errors::Error ErrOutputDirExistenceCheck;  // "prebake/output_dir: existence check failed"
extern const platform::errors::Error ErrOutputDirCreate;          // "prebake/output_dir: create failed"
extern const platform::errors::Error
    ErrOutputDirNotEmpty;  // "prebake/output_dir: artefacts folder not empty"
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
/// flags are read from the environment when null. Holds the artefacts folder's lock (the
/// output-directory check's) until the result goes: keep it for the whole bake.
platform::errors::Result<platform::filelock::FileLock> Checks(
    const std::string& artifacts_dir, const gates::RootlessDecision& decision,
    const pkg::types::FeatureFlags* flags);

/// Creates a missing artefacts folder (mode 0755, parents included), locks it and passes when it
/// is empty; the lock is returned. Fails at once with "another bake is using <dir>"
/// (pkg::errortypes::ErrFolderInUse) while another bake holds it, and with ErrOutputDirNotEmpty
/// when it holds anything: a bake never writes over what an earlier one left. A link or anything
/// but a folder at dir is refused (ErrOutputDirExistenceCheck), never followed, and so is a mount
/// point, which the finished bake could not take the place of, and a folder inside the working
/// directory's cache folder (however dir is spelt), which is emptied when the bake ends.
platform::errors::Result<platform::filelock::FileLock> checkOutputDir(const std::string& dir);

/// None for a rootless bake, otherwise the daemon check.
std::vector<Check> platformChecks(const std::string& artifacts_dir, const gates::RootlessDecision& decision,
                                  const pkg::types::FeatureFlags* flags);

/// Connects to the daemon at its default address and sends it an empty message; no reply is read.
platform::errors::Status checkBuildKit();

}  // namespace internal::bakery::prebake

#pragma once
// Where the ozv configuration lives, its lock, and the reads the front end makes of it. Nothing
// here writes the configuration file.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "config/client_config.h"
#include "config/nodeutils/node.h"

namespace config {

/// The configuration directory: .config/ozv under the home directory.
errors::Result<std::string> LocalDir();
/// The configuration file: OZV_CONFIG when set (even empty), else config.yaml in LocalDir().
errors::Result<std::string> ClientConfigPath();

/// Largest configuration file read; a larger one, or one that is not a regular file, is
/// refused rather than read.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{8} << 20;

/// Takes the configuration lock: an advisory lock on .ozv.lock beside the configuration file,
/// then a process-wide mutex. Failures abort the process.
void AcquireOzvConfigLock();
/// Gives the lock back; nothing happens when none is held.
void ReleaseOzvConfigLock();

/// How long AcquireOzvConfigLock waits for another holder (10 minutes).
extern std::chrono::milliseconds LockTimeout;
/// What a lock failure does with its message; by default prints it and exits with status 1.
extern std::function<void(const std::string&)> AbortProcess;

/// Reads the configuration document (no lock): a missing, unreadable or empty file is an empty
/// configuration. The result is the root mapping, in block style.
errors::Result<nodeutils::Node> ReadConfigNode();
/// Reads and decodes the configuration (no lock).
errors::Result<ClientConfig> GetClientConfigNoLock();

/// The active context of each context type.
errors::Result<std::map<ContextType, Context>> GetAllActiveContextsMap();

/// Makes sure the plug-in's default feature flags are known, in memory only, under the lock.
errors::Status ConfigureDefaultFeatureFlagsIfMissing(const std::string& plugin,
                                                     const std::map<std::string, bool>& defaults);

}  // namespace config

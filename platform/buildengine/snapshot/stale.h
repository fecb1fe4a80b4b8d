#pragma once
// Several processes may use one snapshotter directory at once; only the first one to open it
// may remove what earlier, ended processes left half-done.

#include <functional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/filelock/filelock.h"

namespace platform::buildengine::snapshot {

/// The lock file in a snapshotter directory (and in an engine's state directory) that every
/// process using the directory holds.
inline constexpr char kLockFile[] = "lock";

/// Whether a live process holds root (its root/lock); a missing lock is held by none, and so is
/// anything but a regular file there (a link is not followed, a FIFO not waited on).
bool Held(const std::string& root);

/// Runs fn while root is held by no process and none can take it (DirHold::Take waits until fn
/// returns, then holds the directory as fn left it, even when fn removed and recreated the lock
/// file). False, without running fn, when a process holds root. A root that does not exist is
/// held by none: fn runs. A link or anything but a regular file at root/lock is refused as
/// DirHold::Take refuses it.
errors::Result<bool> WhileUnheld(const std::string& root, const std::function<errors::Status()>& fn);

/// A shared hold on a snapshotter directory for as long as the value lives.
class DirHold {
 public:
  /// Takes the hold on root/lock, made when missing. When no other process holds root, clean runs
  /// first. A link planted at root/lock is refused, never followed, and so is anything but a
  /// regular file, without waiting on a FIFO (filelock::FileLock::Open's errors).
  static errors::Result<DirHold> Take(const std::string& root, const std::function<errors::Status()>& clean);
  /// Runs fn while no other process holds the directory (this hold is exclusive meanwhile);
  /// false, without running fn, when another one holds it.
  errors::Result<bool> Exclusively(const std::function<errors::Status()>& fn);
  DirHold(DirHold&&) noexcept = default;
  DirHold& operator=(DirHold&&) = delete;

 private:
  explicit DirHold(filelock::FileLock lock) : lock_(std::move(lock)) {}
  filelock::FileLock lock_;
};

}  // namespace platform::buildengine::snapshot

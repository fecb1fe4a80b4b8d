#pragma once
// Several processes may use one snapshotter directory at once; only the first one to open it
// may remove what earlier, ended processes left half-done.

#include <functional>
#include <string>

#include "platform/errors/errors.h"

namespace platform::buildengine::snapshot {

/// The lock file in a snapshotter directory (and in an engine's state directory) that every
/// process using the directory holds.
inline constexpr char kLockFile[] = "lock";

/// Whether a live process holds root (its root/lock); a missing lock is held by none.
bool Held(const std::string& root);

/// Runs fn while root is held by no process and none can take it (DirHold::Take waits until fn
/// returns, then holds the directory as fn left it, even when fn removed and recreated the lock
/// file). False, without running fn, when a process holds root. A root that does not exist is
/// held by none: fn runs.
errors::Result<bool> WhileUnheld(const std::string& root, const std::function<errors::Status()>& fn);

/// A shared hold on a snapshotter directory for as long as the value lives.
class DirHold {
 public:
  /// Takes the hold on root/lock. When no other process holds root, clean runs first.
  static errors::Result<DirHold> Take(const std::string& root, const std::function<errors::Status()>& clean);
  /// Runs fn while no other process holds the directory (this hold is exclusive meanwhile);
  /// false, without running fn, when another one holds it.
  errors::Result<bool> Exclusively(const std::function<errors::Status()>& fn);
  DirHold(DirHold&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirHold& operator=(DirHold&&) = delete;
  ~DirHold();

 private:
  explicit DirHold(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::buildengine::snapshot

#pragma once
// An exclusive advisory lock on a lock file (or on a folder), shared between processes. The
// blocking wait runs on a background waiter so that the caller can give up after a time-out; a
// try takes the lock only when nobody holds it. A lock can be handed on to the program this
// process replaces itself with.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::filelock {

/// Returned when the lock was not obtained within the time-out.
extern const errors::Error ErrTimeout;  // "timeout waiting for lock"

class FileLock {
 public:
  /// Opens (creating with `mode` when missing) the lock file for reading. A link planted at path
  /// is refused, not followed ("open <path>: is a symbolic link", platform::fileio::ErrSymlink),
  /// and so is anything but a regular file, without waiting on a FIFO ("open <path>: not a
  /// regular file", platform::fileio::ErrNotRegularFile).
  static errors::Result<FileLock> Open(const std::string& path, unsigned mode);
  /// Open, taking over instead the lock a program that replaced itself with this one handed on
  /// under env_name (HandOnAtExec) when its descriptor is open on the file at path. The variable
  /// is removed from the environment either way.
  static errors::Result<FileLock> OpenHandedOn(std::string_view env_name, const std::string& path,
                                               unsigned mode);
  /// Opens the existing folder at path to lock the folder itself; a link there is refused as Open
  /// refuses it, anything but a folder with "open <path>: not a directory".
  static errors::Result<FileLock> OpenFolder(const std::string& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Takes the exclusive lock, waiting at most `timeout`. On time-out the waiter is told to give
  /// up; should it still obtain the lock it closes the file at once, which releases it. The
  /// FileLock is then unusable.
  errors::Status LockWithTimeout(std::chrono::milliseconds timeout);
  /// Takes the exclusive lock when no other open file holds it: true when taken, false when held
  /// elsewhere (another process, or another FileLock of this one). Never waits.
  errors::Result<bool> TryLock();
  /// Gives the lock back.
  errors::Status Unlock();
  bool Locked() const { return locked_; }
  const std::string& Path() const { return path_; }
  /// The open descriptor, owned by the lock (to read the folder it locks, say).
  int fd() const { return fd_; }
  /// Whether path (not following a link there) still names the file this lock is open on: a
  /// file or folder renamed or removed since it was opened does not.
  bool Names(const std::string& path) const;

  /// Hands the lock on when this process replaces itself with another program (ExecHandOver):
  /// the descriptor then stays open across the exec, named by the environment entry
  /// "<env_name>=<descriptor>", so that OpenHandedOn in the new program holds the lock without
  /// letting go of it. Until then, and in every program started otherwise, the descriptor is
  /// closed on exec.
  void HandOnAtExec(std::string env_name);

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Close();
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
  bool handed_on_ = false;  ///< registered by HandOnAtExec
};

/// For the exec that replaces this process: keeps the descriptors of the locks handed on
/// (HandOnAtExec) open across it and returns their environment entries, to be added to the new
/// program's environment. Should the exec fail, the descriptors stay open across a later exec
/// until their locks go.
std::vector<std::string> ExecHandOver();

}  // namespace platform::filelock

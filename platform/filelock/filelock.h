#pragma once
// An exclusive advisory lock on a lock file, shared between processes. The blocking wait runs
// on a background waiter so that the caller can give up after a time-out.

#include <chrono>
#include <memory>
#include <string>

#include "platform/errors/errors.h"

namespace platform::filelock {

/// Returned when the lock was not obtained within the time-out.
extern const errors::Error ErrTimeout;  // "timeout waiting for lock"

class FileLock {
 public:
  /// Opens (creating with `mode` when missing) the lock file for reading.
  static errors::Result<FileLock> Open(const std::string& path, unsigned mode);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Takes the exclusive lock, waiting at most `timeout`. On time-out the waiter is told to give
  /// up; should it still obtain the lock it closes the file at once, which releases it. The
  /// FileLock is then unusable.
  errors::Status LockWithTimeout(std::chrono::milliseconds timeout);
  /// Gives the lock back.
  errors::Status Unlock();
  bool Locked() const { return locked_; }
  const std::string& Path() const { return path_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace platform::filelock

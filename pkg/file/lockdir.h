#pragma once
// Working directories that outlive a killed run and are cleared by the next one. A run makes its
// directory with a random name under a fixed prefix and holds a lock on it while it lives; the
// lock goes with the process, so a directory under that prefix whose lock nobody holds is the
// leftover of a run that ended without removing it.
//
//   RemoveUnlockedDirs(parent, ".work-", report);     // leftovers of killed runs
//   auto dir = LockedDir::Make(parent, ".work-");     // ours, locked until dir goes

#include <functional>
#include <string>

#include "platform/errors/errors.h"

namespace pkg::file {

/// A fresh directory "<prefix>XXXXXX" in a parent directory, locked for as long as this lives.
/// The directory itself is left in place: remove it before this goes.
class LockedDir {
 public:
  /// Makes and locks the directory. A directory removed by another run's clear-up between its
  /// making and its locking is given up for a new one.
  static platform::errors::Result<LockedDir> Make(const std::string& parent, const std::string& prefix);

  LockedDir(LockedDir&& other) noexcept;
  LockedDir& operator=(LockedDir&& other) noexcept;
  LockedDir(const LockedDir&) = delete;
  LockedDir& operator=(const LockedDir&) = delete;
  ~LockedDir();

  const std::string& path() const { return path_; }

 private:
  LockedDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

/// What RemoveUnlockedDirs did with one directory: removed (ok) or not (the cause).
using LeftoverReport = std::function<void(const std::string& path, const platform::errors::Status& removed)>;

/// Removes the directories "<prefix>" plus six characters in parent that belong to this user and
/// whose lock no process holds. Links, other files and directories of other users stay, and so
/// does a directory with a mount point in it (reported as not removed).
void RemoveUnlockedDirs(const std::string& parent, const std::string& prefix, const LeftoverReport& report);

}  // namespace pkg::file

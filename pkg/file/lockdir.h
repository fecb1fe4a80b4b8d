#pragma once
// Working directories that outlive a killed run and are cleared by the next one. A run makes its
// directory with a random name under a fixed prefix and holds a lock on it while it lives; the
// lock goes with the process, so a directory under that prefix whose lock nobody holds is the
// leftover of a run that ended without removing it.
//
//   RemoveUnlockedDirs(parent, ".work-", report);     // leftovers of killed runs
//   auto dir = LockedDir::Make(parent, ".work-");     // ours, locked until dir goes
//
// A staged folder is written in such a directory beside its target and put in its place whole:
//
//   auto staged = StagedFolder::Make("out/node", ".bake-", report);  // out/.node.bake-XXXXXX/node
//   write into staged->path(), then staged->Publish();               // out/node, all at once

#include <functional>
#include <optional>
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

/// A folder written in private beside its target and put in the target's place whole once it is
/// complete (platform::fileio::PublishFolder: onto nothing or an empty folder only). It is the
/// target's base name inside a LockedDir "<target>" + infix + six characters next to the target
/// ("out/.node.bake-XXXXXX/node" for out/node and ".bake-"), so that it bears the target's name
/// while it is written. Whatever it holds when it goes unpublished is removed with it; the
/// staging directories of runs that were killed are removed by the next Make beside them (see
/// RemoveLeftovers).
class StagedFolder {
 public:
  /// Removes the unlocked staging directories of target in its parent (reporting each), then
  /// makes a new one. The target is taken cleaned ("out/node/" is out/node); one without a base
  /// name (".", "..", "/") is refused.
  static platform::errors::Result<StagedFolder> Make(const std::string& target,
                                                     const std::string& infix,
                                                     const LeftoverReport& report);

  /// Removes, reporting each, what killed runs left beside target: its own unlocked staging
  /// directories, whatever they hold, and those of any other target there that hold nothing (a
  /// run killed once it had put its folder in place, or before it made it). Make does this
  /// first; a run that may stop before it makes its folder calls it as it starts.
  static void RemoveLeftovers(const std::string& target, const std::string& infix,
                              const LeftoverReport& report);

  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) noexcept;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder();

  /// The folder to write into.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

  /// Puts the folder at the target, then removes the staging directory. Fails as PublishFolder
  /// fails, the folder still staged.
  platform::errors::Status Publish();

 private:
  StagedFolder(LockedDir staging, std::string path, std::string target)
      : staging_(std::move(staging)), path_(std::move(path)), target_(std::move(target)) {}
  void Remove();

  std::optional<LockedDir> staging_;
  std::string path_;
  std::string target_;
};

}  // namespace pkg::file

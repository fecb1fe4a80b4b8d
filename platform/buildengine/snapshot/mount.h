#pragma once
// A snapshot's mounts made available as one host directory for as long as the value lives.

#include <chrono>
#include <string>
#include <vector>

#include "platform/buildengine/snapshot/snapshotter.h"

namespace platform::buildengine::snapshot {

/// The mount points of this process's mount namespace strictly below dir, deepest first.
errors::Result<std::vector<std::string>> MountsBelow(const std::string& dir);
/// Detaches every mount strictly below dir (what an ended process left mounted there); fails
/// when one stays.
errors::Status UnmountBelow(const std::string& dir);

class MountedTree {
 public:
  /// How long an overlay mount that indexes its copies is tried again while a lower directory
  /// is still the upper one of a mount on its way out.
  static constexpr std::chrono::milliseconds kBusyOverlayWait{10000};

  /// A single bind mount is used in place; anything else is mounted on a new directory under
  /// scratch_dir and unmounted again by the destructor.
  static errors::Result<MountedTree> Mount(const std::vector<snapshot::Mount>& mounts, const std::string& scratch_dir);

  MountedTree(MountedTree&& o) noexcept;
  MountedTree& operator=(MountedTree&&) = delete;
  ~MountedTree();

  const std::string& Path() const { return path_; }

 private:
  MountedTree() = default;
  std::string path_;
  std::string mounted_;  // the directory to unmount and remove, when one was made
};

}  // namespace platform::buildengine::snapshot

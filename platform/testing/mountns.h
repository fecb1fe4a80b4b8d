#pragma once
// A mount namespace of a test's own, for tests that mount file systems of loop devices or run
// long in a namespace beside such tests.
//
// A namespace made with unshare starts with a copy of every mount of the one it leaves. A copy
// of another run's disk partition keeps that disk's loop device from being let go after the
// other run unmounts it, until the copy's namespace ends; a copy of another run's overlay keeps
// that overlay's upper directory in use, so that the other run's next overlay, which indexes its
// copies and lays itself over that directory, is refused for as long; and the other run's
// mounts, made after it, would otherwise be seen here only if they propagate.

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fileio/mountinfo.h"

namespace platform::testing {

/// Mount points of /proc/self/mountinfo whose source is a loop device or one of its
/// partitions, or whose file system is an overlay (the kernel's or fuse-overlayfs), in the order
/// mounted; never the root, which a container's overlay may be.
inline std::vector<std::string> LoopDeviceAndOverlayMounts() {
  std::vector<std::string> out;
  auto table = platform::fileio::ReadMountInfo();
  if (!table) return out;
  for (auto& entry : *table)
    if (entry.mount_point != "/" &&
        (entry.source.starts_with("/dev/loop") || entry.fstype == "overlay" ||
         entry.fstype == "fuse.fuse-overlayfs"))
      out.push_back(std::move(entry.mount_point));
  return out;
}

/// Moves this process to a mount namespace of its own whose mounts propagate nowhere, and
/// detaches there the copies of loop-device file systems and overlays it started with (disks
/// and build steps of other runs on this host). False when the process may not (no privilege, or
/// other threads share its file-system context).
inline bool EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  auto mounts = LoopDeviceAndOverlayMounts();
  std::reverse(mounts.begin(), mounts.end());
  for (const auto& point : mounts) (void)::umount2(point.c_str(), MNT_DETACH);
  return true;
}

}  // namespace platform::testing

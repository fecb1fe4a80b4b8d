#pragma once
// A mount namespace of a test's own, for tests that mount file systems of loop devices or run
// long in a namespace beside such tests.
//
// A namespace made with unshare starts with a copy of every mount of the one it leaves. A copy
// of another run's disk partition keeps that disk's loop device from being let go after the
// other run unmounts it, until the copy's namespace ends; and the other run's mounts, made
// after it, would otherwise be seen here only if they propagate.

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fileio/mountinfo.h"

namespace platform::testing {

/// Mount points of /proc/self/mountinfo whose source is a loop device or one of its
/// partitions, in the order mounted.
inline std::vector<std::string> LoopDeviceMounts() {
  std::vector<std::string> out;
  auto table = platform::fileio::ReadMountInfo();
  if (!table) return out;
  for (auto& entry : *table)
    if (entry.source.starts_with("/dev/loop")) out.push_back(std::move(entry.mount_point));
  return out;
}

/// Moves this process to a mount namespace of its own whose mounts propagate nowhere, and
/// detaches there the copies of loop-device file systems it started with (disks of other runs
/// on this host). False when the process may not (no privilege, or other threads share its
/// file-system context).
inline bool EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  auto mounts = LoopDeviceMounts();
  std::reverse(mounts.begin(), mounts.end());
  for (const auto& point : mounts) (void)::umount2(point.c_str(), MNT_DETACH);
  return true;
}

}  // namespace platform::testing

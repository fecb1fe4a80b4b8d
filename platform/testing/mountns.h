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
#include <string_view>
#include <vector>

#include "platform/fileio/fileio.h"

namespace platform::testing {

/// Mount points of /proc/self/mountinfo whose source is a loop device or one of its
/// partitions, as paths, in the order mounted.
inline std::vector<std::string> LoopDeviceMounts() {
  std::vector<std::string> out;
  auto table = platform::fileio::ReadFile("/proc/self/mountinfo");
  if (!table) return out;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "id parent major:minor root mount-point options [optional fields] - type source options"
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    const auto dash = line.find(" - ");
    if (at == std::string_view::npos || dash == std::string_view::npos) continue;
    std::string_view after = line.substr(dash + 3);
    const auto type_end = after.find(' ');
    if (type_end == std::string_view::npos) continue;
    if (!after.substr(type_end + 1).starts_with("/dev/loop")) continue;
    std::string_view escaped = line.substr(at, line.find(' ', at) - at);
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        const char a = escaped[i + 1], b = escaped[i + 2], c = escaped[i + 3];
        if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
          point.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
          i += 3;
          continue;
        }
      }
      point.push_back(escaped[i]);
    }
    out.push_back(std::move(point));
  }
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

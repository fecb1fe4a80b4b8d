#pragma once
// The kernel's table of a process's mounts (/proc/self/mountinfo), read into its fields.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::fileio {

/// One line of the table.
struct MountInfoEntry {
  std::string mount_point;  ///< absolute, its "\ooo" escapes (blank, tab, newline, '\\') undone
  std::string fstype;       ///< "ext4", "overlay", "fuse.fuse-overlayfs"
  std::string source;       ///< "/dev/loop0p2", "overlay", "none"; as the kernel writes it
};

/// The mounts of the table at path, in its order (parents before what is mounted on them).
/// Lines without the fields are passed over. Reading fails as ReadFile does.
errors::Result<std::vector<MountInfoEntry>> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");

/// The entries of one table's text; see ReadMountInfo.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view table);

}  // namespace platform::fileio

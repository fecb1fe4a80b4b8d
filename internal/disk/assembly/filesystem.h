#pragma once
// The boot partition's file system for an operating system.

#include <string>
#include <string_view>

#include "pkg/types/records.h"

namespace internal::disk::assembly {

/// "Xfs" for exactly "rhel", "Ext4" for every other name.
pkg::types::PartitionFilesystem BootFilesystemFor(std::string_view os_name);

/// The name mkfs and mount take for that file system: "xfs" or "ext4".
std::string BootFilesystemNameFor(std::string_view os_name);

}  // namespace internal::disk::assembly

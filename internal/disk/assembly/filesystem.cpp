/*
 * Picks the boot file system by operating system name and looks up its mount name in the profile
 * table.
 */
#include "internal/disk/assembly/filesystem.h"

#include "pkg/types/filesystem_profiles.h"

namespace internal::disk::assembly {

pkg::types::PartitionFilesystem BootFilesystemFor(std::string_view os_name) {
  return os_name == "rhel" ? pkg::types::PartitionFilesystemXfs
                           : pkg::types::PartitionFilesystemExt4;
}

std::string BootFilesystemNameFor(std::string_view os_name) {
  auto profile = pkg::types::FilesystemProfileFor(BootFilesystemFor(os_name));
  // A file system without a profile yields an empty name, not an error.
  return profile ? profile->FstabType : std::string();
}

}  // namespace internal::disk::assembly

#pragma once
// What the disk stages need to know of each partition file system: its /etc/fstab entry, its
// name for the boot loader, how to make it and the kernel modules the initial RAM disk needs.

#include <optional>
#include <string>
#include <vector>

#include "pkg/types/records.h"

namespace pkg::types {

struct FilesystemProfile {
  PartitionFilesystem ID;
  std::string FstabType;  ///< fstab type column; also the plain file-system name
  std::string FstabOpts;  ///< fstab options column
  int FstabRootPass = 0;  ///< fstab check-pass column when the file system is the root
  std::string GrubRootFS;  ///< root file-system name for the boot loader; empty: none
  std::string MkfsFeature;  ///< feature list for the file-system creator; empty: none
  std::vector<std::string> MkfsArgs;  ///< extra arguments for the file-system creator
  std::vector<std::string> InitramfsModules;  ///< modules the initial RAM disk must carry
};

/// A copy of the profile of fs ("Ext4", "Vfat", "Xfs", "Erofs", exactly), or nothing.
std::optional<FilesystemProfile> FilesystemProfileFor(const PartitionFilesystem& fs);

}  // namespace pkg::types

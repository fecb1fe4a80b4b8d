#pragma once
// The texts that tie a disk's partitions to its boot loader: the image's /etc/fstab and the small
// grub.cfg wrappers on the EFI system partition that find the boot file system and hand over to
// the configuration the boot-loader tools wrote there.
//
//   std::string fstab = RenderFstab({.RootFilesystem = "Xfs", .BootFilesystem = "Ext4", ...});
//   std::string cfg = Wrappers.Ubuntu(boot_uuid);   // written to each of EFIWrapperPaths.at("ubuntu")

#include <map>
#include <string>
#include <vector>

#include "pkg/types/records.h"

namespace pkg::grub {

/// Which file systems and identifiers the image's partitions carry.
struct BootIdentity {
  bool Immutable = false;    ///< four partitions with a separate /usr; selects the fstab form
  bool UsrReadOnly = false;  ///< /usr mounted read-only (immutable form only)
  pkg::types::PartitionFilesystem UsrFilesystem;   ///< immutable form only
  pkg::types::PartitionFilesystem RootFilesystem;  ///< standard form only
  pkg::types::PartitionFilesystem BootFilesystem;  ///< standard form only
  std::string RootUUID;  ///< standard form only
  std::string BootUUID;  ///< standard form only
  std::string EFIUUID;   ///< the FAT volume identifier as it follows "UUID=" (standard form only)
};

/// The whole /etc/fstab of identity; two blanks between columns. Never fails: a file system
/// without a profile is logged and gets empty columns.
std::string RenderFstab(BootIdentity identity);

/// The EFI-partition wrapper of each operating system, given the boot file system's UUID.
struct WrapperRenderers {
  std::string (*Ubuntu)(const std::string& boot_uuid);
  std::string (*Lumora)(const std::string& boot_uuid);
  std::string (*RHEL)(const std::string& boot_uuid);
};
extern const WrapperRenderers Wrappers;

/// Operating-system name to the image paths its wrapper is written to, in order. RHEL has none
/// here: its one wrapper path is fixed by its own installation steps.
extern const std::map<std::string, std::vector<std::string>> EFIWrapperPaths;

/// The GRUB platform the EFI image is built for.
extern const std::string InstallTarget;
/// The Ubuntu package of the EFI boot loader.
extern const std::string EFIPackage;

}  // namespace pkg::grub

#pragma once
// Makes an assembled disk bootable: writes the image's fstab, mounts /dev, /sys and /proc into
// the image tree "mount" under the working directory, enters it with a change of root, runs the
// image's own boot-loader tools and writes the EFI wrappers, then returns to the host's root.
//
// Install changes the root directory, the working directory and the environment of the whole
// process, so it refuses to run while the process has more than one thread.

#include <string>
#include <vector>

#include "pkg/types/records.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace pkg::grub {

struct InstallConfig {
  std::string RootUUID;
  std::string BootUUID;
  std::string EFIUUID;  ///< the FAT volume id as the host reports it
  std::vector<std::string> KernelParameters;  ///< each "key=value"
  bool Immutable = false;
  bool UsrReadOnly = false;
  pkg::types::PartitionFilesystem UsrFilesystem;   ///< "Erofs" or "Ext4"
  pkg::types::PartitionFilesystem RootFilesystem;  ///< "Ext4" immutable, "Xfs" standard
  pkg::types::PartitionFilesystem BootFilesystem;  ///< "Xfs" for RHEL, "Ext4" otherwise
};

/// Installs the boot loader of os ("rhel", "lumora", "ubuntu") into the tree "mount" of the
/// working directory, whose partitions sit on loop_device ("/dev/loop0": p1 to p4). The mounts
/// of /dev, /sys and /proc stay in place for the caller to unmount with the tree. The image's tools
/// run under ctx: cancelling it stops the one running and the install fails with its error.
platform::errors::Status Install(const platform::context::Context& ctx, const std::string& os,
                                 const std::string& loop_device, InstallConfig config);

/// text in single quotes for a shell, each single quote written as '\''.
std::string ShellSingleQuote(const std::string& text);

/// Writes the GRUB drop-in with params below the working directory ("rhel" and "ubuntu" only);
/// nothing at all when there are no params.
platform::errors::Status ConfigureKernelParameters(const std::string& os, const std::vector<std::string>& params);

}  // namespace pkg::grub

#pragma once
// Making the file systems of the partitions with their pinned identifiers and labels, and
// reading an identifier back.
//
//   p1  mkfs.vfat -F32 -i <volume id of the EFI UUID> -n "EFI System"
//   p2  boot: mkfs.ext4 -L Boot ... -U <boot UUID>, or mkfs.xfs -L Boot -m uuid=<boot UUID> (rhel)
//   p3  standard: mkfs.xfs -L Root -m uuid=<root UUID>; immutable: ext4 /usr without a journal
//       (not formatted when /usr is erofs)
//   p4  immutable: mkfs.ext4 -L Root -U <root UUID>

#include <string>
#include <vector>

#include "internal/disk/loopdevice/host.h"
#include "pkg/types/records.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

/// The standard layout's file systems.
platform::errors::Status Format(const platform::context::Context& ctx, Host& host,
                                const std::string& loop_path, const std::string& os_name,
                                const std::string& efi_uuid, const std::string& boot_uuid,
                                const std::string& usr_uuid, const std::string& root_uuid);

/// The immutable layout's file systems; an "Erofs" /usr is left for its image.
platform::errors::Status FormatWithUsr(const platform::context::Context& ctx, Host& host,
                                       const std::string& loop_path, const std::string& os_name,
                                       const pkg::types::PartitionFilesystem& usr_filesystem,
                                       const std::string& efi_uuid, const std::string& boot_uuid,
                                       const std::string& usr_uuid, const std::string& root_uuid);

platform::errors::Status FormatPartitions(const platform::context::Context& ctx, Host& host,
                                          const std::string& loop_path, const std::string& os_name,
                                          bool immutable,
                                          const pkg::types::PartitionFilesystem& usr_filesystem,
                                          const std::string& efi_uuid, const std::string& boot_uuid,
                                          const std::string& usr_uuid,
                                          const std::string& root_uuid);

/// The file-system UUID of device as blkid reports it (for FAT: "ABCD-1234").
platform::errors::Result<std::string> GetDiskUUID(const platform::context::Context& ctx, Host& host,
                                                  const std::string& device);

/// The pinned xfs option pairs that the host's mkfs.xfs accepts, tried one by one with dry runs
/// on a sparse scratch file in the temporary directory; a rejected pair is left out with a
/// warning. Empty when no scratch file can be made.
std::vector<std::string> ProbeXfsCompatArgs(Host& host);

/// The pairs of candidates that a dry run of mkfs.xfs on probe_file accepts, in their order.
std::vector<std::string> FilterSupportedXfsArgs(Host& host,
                                                const std::vector<std::string>& candidates,
                                                const std::string& probe_file);

}  // namespace internal::disk::loopdevice

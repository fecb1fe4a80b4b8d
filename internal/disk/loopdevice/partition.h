#pragma once
// Writing the partition table into the raw disk file behind a loop device and having the kernel
// create the partition devices (/dev/loop3p1 ...).

#include <cstdint>
#include <string>

#include "internal/disk/loopdevice/host.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

/// The standard table (EFI system partition, boot, root) on disk_path, shown by loop_path.
platform::errors::Status Partition(Host& host, const std::string& loop_path, uint64_t boot_bytes,
                                   uint64_t esp_bytes, const std::string& disk_path);

/// The immutable table (EFI system partition, boot, /usr, root).
platform::errors::Status PartitionWithUsr(Host& host, const std::string& loop_path,
                                          uint64_t boot_bytes, uint64_t esp_bytes,
                                          const std::string& disk_path);

/// Writes the table, drops the partition devices the kernel may still have and adds the new ones.
platform::errors::Status PartitionTable(Host& host, const std::string& loop_path,
                                        uint64_t boot_bytes, uint64_t esp_bytes,
                                        const std::string& disk_path, bool immutable);

}  // namespace internal::disk::loopdevice

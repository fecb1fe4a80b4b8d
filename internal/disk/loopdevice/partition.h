#pragma once
// Writing the partition table through a loop device and having the kernel create the partition
// devices (/dev/loop3p1 ...).
//
// The table goes through the device, never into the file behind it: while the device is held
// open, the kernel keeps what anything (udev's probe, blkid) read from it in the device's cache,
// and a table written into the file would stay unseen by partx.

#include <cstdint>
#include <string>

#include "internal/disk/loopdevice/host.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

/// The standard table (EFI system partition, boot, root) on the disk behind loop_path.
platform::errors::Status Partition(const platform::context::Context& ctx, Host& host,
                                   const std::string& loop_path, uint64_t boot_bytes,
                                   uint64_t esp_bytes);

/// The immutable table (EFI system partition, boot, /usr, root).
platform::errors::Status PartitionWithUsr(const platform::context::Context& ctx, Host& host,
                                          const std::string& loop_path, uint64_t boot_bytes,
                                          uint64_t esp_bytes);

/// Writes the table, drops the partition devices the kernel may still have and adds the new ones.
platform::errors::Status PartitionTable(const platform::context::Context& ctx, Host& host,
                                        const std::string& loop_path, uint64_t boot_bytes,
                                        uint64_t esp_bytes, bool immutable);

}  // namespace internal::disk::loopdevice

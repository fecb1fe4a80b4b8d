#pragma once
// Where the partitions of a node-image disk lie, and the table that describes them.
//
// Standard layout: EFI system partition, boot and an 18 GiB root. Immutable layout: EFI system
// partition, boot, a 4 GiB /usr and a root that fills the rest of the disk. Partitions start at
// sector 2048 and follow each other without gaps; sectors are 512 bytes.

#include <cstdint>
#include <string>

#include "internal/disk/gpt/table.h"
#include "platform/errors/errors.h"

namespace internal::disk::gpt {

inline constexpr uint64_t FirstPartitionSector = 2048;
inline constexpr uint64_t UsrSectors = 8388608;            // 4 GiB
inline constexpr uint64_t StandardRootSectors = 37748736;  // 18 GiB

/// The sizes both assemblers pass.
inline constexpr uint64_t ESPSizeBytes = 200ull << 20;
inline constexpr uint64_t BootSizeBytes = 512ull << 20;

struct Range {
  uint64_t StartSector = 0;
  uint64_t SizeSectors = 0;

  uint64_t StartByte() const { return StartSector * SectorSize; }
  uint64_t SizeBytes() const { return SizeSectors * SectorSize; }
  bool operator==(const Range&) const = default;
};

struct Layout {
  Range ESP;
  Range Boot;
  Range Usr;  ///< empty in the standard layout
  Range Root;

  bool HasUsr() const { return Usr.SizeSectors != 0; }
  /// The entries: "EFI System Partition", "Boot Partition", "Root Partition" (standard) or
  /// "EFI System Partition", "Boot", "Usr", "Root" (immutable); random GUIDs, attributes 0.
  gpt::Table Table() const;
  bool operator==(const Layout&) const = default;
};

/// The layout for a disk of disk_bytes bytes. Sizes are cut to whole sectors. Refuses an EFI or
/// boot size under one sector, a disk smaller than the two table copies, and a root partition
/// that would not end by the disk's last usable sector.
platform::errors::Result<Layout> ComputeLayout(int64_t disk_bytes, uint64_t boot_bytes,
                                               uint64_t esp_bytes, bool immutable);

/// Computes the layout for the size of the raw disk (a file or a block device) at disk_path and
/// writes its table there.
platform::errors::Result<Layout> Write(const std::string& disk_path, uint64_t boot_bytes,
                                       uint64_t esp_bytes, bool immutable);

}  // namespace internal::disk::gpt

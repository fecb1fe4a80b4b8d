#pragma once
// A GUID partition table and its encoding: protective MBR, primary header and entry array at the
// start of the disk, backup entry array and header at its end.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/disk/gpt/guid.h"
#include "platform/errors/errors.h"

namespace internal::disk::gpt {

inline constexpr uint64_t SectorSize = 512;
inline constexpr uint32_t EntryCount = 128;
inline constexpr uint32_t EntrySize = 128;
/// Sectors taken by the entry array (128 entries of 128 bytes).
inline constexpr uint64_t ArraySectors = EntryCount * EntrySize / SectorSize;
/// The smallest disk that holds both copies of the table: MBR, headers and arrays.
inline constexpr uint64_t MinSectors = 3 + 2 * ArraySectors;

/// The first and last sector a partition may use on a disk of `sectors` sectors.
inline constexpr uint64_t FirstUsableSector = 2 + ArraySectors;
inline constexpr uint64_t LastUsableSector(uint64_t sectors) { return sectors - 2 - ArraySectors; }

inline constexpr char TypeEFISystem[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr char TypeLinuxFilesystem[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline constexpr char TypeLinuxUsrX86_64[] = "8484680C-9521-48C6-9C11-B0720656F69E";

struct Partition {
  std::string Name;  ///< at most 36 UTF-16 code units; longer names are cut
  GUID Type;
  GUID Unique;  ///< zero: drawn at random when written
  uint64_t FirstSector = 0;
  uint64_t LastSector = 0;  ///< inclusive
  uint64_t Attributes = 0;
};

struct Table {
  GUID DiskGUID;                      ///< zero: drawn at random when written
  std::vector<Partition> Partitions;  ///< entries 1, 2, ... in order; at most 128
};

/// The sectors of table on a disk of disk_sectors sectors: the first 34 (MBR, primary header,
/// primary array) and the last 33 (backup array, backup header). Zero GUIDs are drawn here.
/// Fails when the disk cannot hold the table or an entry lies outside the usable sectors.
platform::errors::Result<std::pair<std::string, std::string>> EncodeTable(const Table& table,
                                                                          uint64_t disk_sectors);

/// Encodes table for a disk of disk_bytes bytes and writes it to fd, then syncs.
platform::errors::Status WriteTable(int fd, uint64_t disk_bytes, const Table& table);

}  // namespace internal::disk::gpt

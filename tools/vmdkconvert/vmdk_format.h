#pragma once
// The on-disk pieces of a stream-optimised sparse VMDK: the sparse extent header, the markers
// that frame grains and metadata in the stream, and the embedded text descriptor.
//
// Stream layout: header (sector 0), descriptor (sectors 1..), grains from kOverheadSectors on,
// each grain table after its grains, then the grain directory, the footer (a copy of the header
// that locates the directory) and the end-of-stream marker.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace tools::vmdkconvert {

inline constexpr uint64_t kSectorSize = 512;
inline constexpr uint64_t kGrainSectors = 128;
inline constexpr uint64_t kGrainSize = kGrainSectors * kSectorSize;
inline constexpr uint32_t kGrainTableEntries = 512;
inline constexpr uint64_t kGrainTableSectors = kGrainTableEntries * 4 / kSectorSize;
inline constexpr uint64_t kDescriptorOffset = 1;
inline constexpr uint64_t kDescriptorSectors = 20;
inline constexpr uint64_t kOverheadSectors = 128;
/// The header's grain directory offset when the directory follows the grains.
inline constexpr uint64_t kGrainDirectoryAtEnd = ~uint64_t{0};
/// The largest disk converted: 62 TiB, the largest virtual disk the common hypervisors take. Its grain
/// directory is a few MiB; a sparse source of exabytes would want terabytes.
inline constexpr uint64_t kMaxCapacityBytes = uint64_t{62} << 40;
/// A grain marker: the grain's first sector (8 bytes), the compressed size (4 bytes).
inline constexpr uint64_t kGrainMarkerSize = 12;

using Sector = std::array<uint8_t, kSectorSize>;

enum class MarkerType : uint32_t {
  kEndOfStream = 0,
  kGrainTable = 1,
  kGrainDirectory = 2,
  kFooter = 3,
};

/// The version 3 sparse extent header with the compressed-grain and marker flags.
Sector EncodeHeader(uint64_t capacity_sectors, uint64_t grain_directory_offset);

/// A metadata marker announcing `sectors` sectors of the given kind.
Sector EncodeMarker(uint64_t sectors, MarkerType type);

/// Writes a grain marker (kGrainMarkerSize bytes) to out.
void EncodeGrainMarker(uint8_t* out, uint64_t first_sector, uint32_t compressed_size);

struct Geometry {
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
};

/// The BIOS geometry reported for a SCSI disk of the given capacity.
Geometry DiskGeometry(uint64_t capacity_sectors);

/// Whether `extent_name` can stand in the descriptor's extent line, which quotes it without
/// escapes and which readers take line by line: the image-name rule (pkg/imagename: one path
/// element, valid UTF-8 without double quotes or control characters), held to the 255 bytes of
/// a file name. The error names the rule broken.
platform::errors::Status CheckExtentName(std::string_view extent_name);

/// The descriptor text of a single-extent stream-optimised disk whose extent is `extent_name`.
std::string Descriptor(uint32_t content_id, uint64_t capacity_sectors,
                       std::string_view extent_name);

}  // namespace tools::vmdkconvert

/*
 * Builds the fixed-layout sectors and the descriptor text of the VMDK in memory, without doing any
 * I/O. Binary fields are stored little-endian at explicit byte offsets, so the result does not
 * depend on struct padding or the host's byte order. The same header encoder serves the start of
 * the file and the footer, which differ in the directory offset passed in. The descriptor takes
 * its geometry from the capacity and inserts the extent name unescaped, so the name has to pass
 * CheckExtentName beforehand.
 */
#include "tools/vmdkconvert/vmdk_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/gocompat/binary.h"
#include "platform/gocompat/strconv.h"
#include "pkg/imagename/imagename.h"

namespace tools::vmdkconvert {
namespace {

constexpr std::size_t kMaxFileNameBytes = 255;

constexpr uint32_t kMagic = 0x564d444b;  // "KDMV" in the file
constexpr uint32_t kVersion = 3;
constexpr uint32_t kFlagNewlineTest = 1u << 0;
constexpr uint32_t kFlagCompressed = 1u << 16;
constexpr uint32_t kFlagMarkers = 1u << 17;
constexpr uint16_t kCompressDeflate = 1;

using platform::gocompat::little_endian::PutUint16;
using platform::gocompat::little_endian::PutUint32;
using platform::gocompat::little_endian::PutUint64;

}  // namespace

Sector EncodeHeader(uint64_t capacity_sectors, uint64_t grain_directory_offset) {
  // Starts zeroed, so bytes not set below are written as zeros.
  Sector h{};
  PutUint32(&h[0], kMagic);
  PutUint32(&h[4], kVersion);
  PutUint32(&h[8], kFlagNewlineTest | kFlagCompressed | kFlagMarkers);
  PutUint64(&h[12], capacity_sectors);
  PutUint64(&h[20], kGrainSectors);
  PutUint64(&h[28], kDescriptorOffset);
  PutUint64(&h[36], kDescriptorSectors);
  PutUint32(&h[44], kGrainTableEntries);
  PutUint64(&h[48], 0);  // no redundant grain directory
  PutUint64(&h[56], grain_directory_offset);
  PutUint64(&h[64], kOverheadSectors);
  h[72] = 0;  // cleanly closed
  // These four characters let a reader notice that a text-mode transfer has altered line endings.
  h[73] = '\n';
  h[74] = ' ';
  h[75] = '\r';
  h[76] = '\n';
  // Offset 77 is unaligned because the format packs its fields without gaps.
  PutUint16(&h[77], kCompressDeflate);
  return h;
}

Sector EncodeMarker(uint64_t sectors, MarkerType type) {
  Sector m{};
  PutUint64(&m[0], sectors);
  // A zero here, where a grain marker holds its compressed size, is what tells a metadata marker
  // from a grain.
  PutUint32(&m[8], 0);
  PutUint32(&m[12], static_cast<uint32_t>(type));
  return m;
}

void EncodeGrainMarker(uint8_t* out, uint64_t first_sector, uint32_t compressed_size) {
  PutUint64(out, first_sector);
  PutUint32(out + 8, compressed_size);
}

Geometry DiskGeometry(uint64_t capacity_sectors) {
  Geometry g{.cylinders = 0, .heads = 255, .sectors = 63};
  uint64_t per_cylinder = uint64_t{g.heads} * g.sectors;
  // A cylinder holds 255 * 63 = 16065 sectors, and a partial one counts as whole: 2097152 sectors
  // (1 GiB) give 131. The clamp keeps at least one cylinder and caps the count at 65535, so disks
  // above about 502 GiB report less than their real size here; the extent line still carries the
  // full capacity.
  uint64_t cylinders = (capacity_sectors + per_cylinder - 1) / per_cylinder;
  g.cylinders = static_cast<uint32_t>(std::clamp<uint64_t>(cylinders, 1, 65535));
  return g;
}

platform::errors::Status CheckExtentName(std::string_view extent_name) {
  namespace errors = platform::errors;
  // An empty result means the name is acceptable; otherwise the text completes the error sentence
  // after the quoted name.
  const std::string fault = pkg::imagename::Fault(extent_name, kMaxFileNameBytes);
  if (fault.empty()) return {};
  return errors::Fail(errors::Errorf(
      "target file name {} {}: the VMDK's descriptor names its file, so the name must be valid "
      "UTF-8 without double quotes or control characters",
      platform::gocompat::Quote(extent_name), fault));
}

std::string Descriptor(uint32_t content_id, uint64_t capacity_sectors,
                       std::string_view extent_name) {
  Geometry g = DiskGeometry(capacity_sectors);
  return fmt::format(
      "# Disk DescriptorFile\n"
      "version=1\n"
      "encoding=\"UTF-8\"\n"
      "CID={:08x}\n"
      "parentCID=ffffffff\n"
      "createType=\"streamOptimized\"\n"
      "\n"
      "# Extent description\n"
      "RW {} SPARSE \"{}\"\n"
      "\n"
      "# The Disk Data Base\n"
      "#DDB\n"
      "\n"
      "ddb.adapterType = \"lsilogic\"\n"
      "ddb.geometry.cylinders = \"{}\"\n"
      "ddb.geometry.heads = \"{}\"\n"
      "ddb.geometry.sectors = \"{}\"\n"
      "ddb.virtualHWVersion = \"4\"\n",
      content_id, capacity_sectors, extent_name, g.cylinders, g.heads, g.sectors);
}

}  // namespace tools::vmdkconvert

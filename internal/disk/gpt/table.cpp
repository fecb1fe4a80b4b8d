/*
 * Builds both copies of a GUID partition table in memory and writes them to a descriptor.
 * EncodeTable validates the entries, fills one entry array and wraps it twice: behind the
 * protective MBR and primary header for the start of the disk, and before the backup header for
 * its end. Both headers carry the same disk GUID and array checksum. WriteTable encodes everything
 * before its first write, so a refused table leaves the disk as it was.
 */
#include "internal/disk/gpt/table.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "platform/gocompat/binary.h"

namespace internal::disk::gpt {

namespace errors = platform::errors;
namespace little_endian = platform::gocompat::little_endian;

namespace {

// The header checksum covers just these bytes; the rest of the header's sector stays zero.
constexpr uint32_t HeaderSize = 92;

void Put16(std::string& s, size_t off, uint16_t v) { little_endian::PutUint16(s.data() + off, v); }
void Put32(std::string& s, size_t off, uint32_t v) { little_endian::PutUint32(s.data() + off, v); }
void Put64(std::string& s, size_t off, uint64_t v) { little_endian::PutUint64(s.data() + off, v); }
void PutGUID(std::string& s, size_t off, const GUID& g) {
  auto b = g.DiskBytes();
  std::memcpy(s.data() + off, b.data(), b.size());
}

uint32_t Crc32(const char* data, size_t size) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// UTF-8 to at most 36 UTF-16LE code units; invalid bytes become U+FFFD.
std::u16string NameUnits(const std::string& name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
      // and 0x07 for four.
      cp = c & (0x3F >> (len - 1));
      // A sequence cut off by the end of the string fails here, before the loop could read past
      // it.
      bool ok = i + len <= name.size();
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(name[i + k]);
        ok = (cc >> 6) == 0x2;
        cp = cp << 6 | (cc & 0x3F);
      }
      if (!ok) {
        cp = 0xFFFD;
        // Steps over the lead byte alone, so the bytes after it are decoded afresh.
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // A surrogate pair is kept whole or dropped: with 35 units already stored, the name ends at
      // 35.
      if (out.size() + 2 > 36) break;
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      if (out.size() + 1 > 36) break;
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Header(const GUID& disk_guid, uint64_t current, uint64_t backup, uint64_t array_start,
                   uint64_t disk_sectors, uint32_t array_crc) {
  std::string h(SectorSize, '\0');
  std::memcpy(h.data(), "EFI PART", 8);
  Put32(h, 8, 0x00010000);
  Put32(h, 12, HeaderSize);
  Put64(h, 24, current);
  Put64(h, 32, backup);
  Put64(h, 40, FirstUsableSector);
  Put64(h, 48, LastUsableSector(disk_sectors));
  PutGUID(h, 56, disk_guid);
  Put64(h, 72, array_start);
  Put32(h, 80, EntryCount);
  Put32(h, 84, EntrySize);
  Put32(h, 88, array_crc);
  // Must come last: the checksum covers the fields above, and its own four bytes have to be zero
  // while it is computed.
  Put32(h, 16, Crc32(h.data(), HeaderSize));
  return h;
}

std::string ProtectiveMBR(uint64_t disk_sectors) {
  std::string m(SectorSize, '\0');
  const size_t p = 446;
  m[p + 0] = 0x00;                     // not bootable
  m[p + 1] = 0x00;                     // first sector in CHS form: head 0,
  m[p + 2] = 0x02;                     // sector 2,
  m[p + 3] = 0x00;                     // cylinder 0
  m[p + 4] = static_cast<char>(0xEE);  // GPT protective
  m[p + 5] = m[p + 6] = m[p + 7] = static_cast<char>(0xFF);
  Put32(m, p + 8, 1);
  // The protective entry spans the disk from sector 1. Its size field has 32 bits, so a 3 TiB
  // disk, 6442450943 sectors here, is stored as 0xFFFFFFFF.
  uint64_t size = disk_sectors - 1;
  Put32(m, p + 12, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
  m[510] = 0x55;
  m[511] = static_cast<char>(0xAA);
  return m;
}

// Repeats pwrite until the whole string is out, since one call may write less than asked. Offsets
// are explicit, so the descriptor's own position plays no part.
errors::Status WriteAll(int fd, const std::string& data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(
          errors::New(fmt::format("write at byte {}: {}", offset + done, std::strerror(errno))));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

errors::Result<std::pair<std::string, std::string>> EncodeTable(const Table& table,
                                                                uint64_t disk_sectors) {
  // Has to precede LastUsableSector, whose unsigned subtraction wraps below 34 sectors. At exactly
  // 67 sectors the usable range is 34 to 33, so an empty table encodes but no partition is
  // accepted.
  if (disk_sectors < MinSectors)
    return errors::Fail(
        errors::New(fmt::format("disk of {} sectors cannot hold a GUID partition table ({} needed)",
                                disk_sectors, MinSectors)));
  if (table.Partitions.size() > EntryCount)
    return errors::Fail(errors::New(fmt::format("{} partitions do not fit the {} table entries",
                                                table.Partitions.size(), EntryCount)));
  const uint64_t last_usable = LastUsableSector(disk_sectors);

  std::string array(ArraySectors * SectorSize, '\0');
  for (size_t i = 0; i < table.Partitions.size(); ++i) {
    const Partition& p = table.Partitions[i];
    if (p.FirstSector < FirstUsableSector || p.LastSector > last_usable ||
        p.LastSector < p.FirstSector)
      return errors::Fail(errors::New(fmt::format(
          "partition {} ({}) spans sectors {} to {}, outside the usable sectors {} to {}", i + 1,
          p.Name, p.FirstSector, p.LastSector, FirstUsableSector, last_usable)));
    const size_t off = i * EntrySize;
    PutGUID(array, off, p.Type);
    PutGUID(array, off + 16, p.Unique.IsZero() ? RandomGUID() : p.Unique);
    Put64(array, off + 32, p.FirstSector);
    Put64(array, off + 40, p.LastSector);
    Put64(array, off + 48, p.Attributes);
    std::u16string name = NameUnits(p.Name);
    // At most 36 units of two bytes fill offsets 56 to 127, the end of the entry.
    for (size_t k = 0; k < name.size(); ++k) Put16(array, off + 56 + 2 * k, name[k]);
  }
  // Taken over all 128 entries, with the unused ones as zeros, after the last entry is filled in.
  const uint32_t array_crc = Crc32(array.data(), array.size());
  // Drawn once, outside Header, so that both headers name the same disk.
  const GUID disk_guid = table.DiskGUID.IsZero() ? RandomGUID() : table.DiskGUID;
  const uint64_t last = disk_sectors - 1;
  // On 41943040 sectors the backup header sits at 41943039 and its array at 41943007, right after
  // the last usable sector 41943006.
  const uint64_t backup_array = last - ArraySectors;

  std::string head = ProtectiveMBR(disk_sectors);
  head += Header(disk_guid, 1, last, 2, disk_sectors, array_crc);
  head += array;
  std::string tail = array;
  tail += Header(disk_guid, last, 1, backup_array, disk_sectors, array_crc);
  return std::pair{std::move(head), std::move(tail)};
}

errors::Status WriteTable(int fd, uint64_t disk_bytes, const Table& table) {
  // A partial last sector is dropped, so the backup header lands in the last whole one.
  const uint64_t sectors = disk_bytes / SectorSize;
  auto encoded = EncodeTable(table, sectors);
  if (!encoded) return errors::Fail(encoded.error());
  if (auto s = WriteAll(fd, encoded->first, 0); !s) return s;
  // The tail begins with the array, so this offset must equal backup_array in EncodeTable.
  if (auto s = WriteAll(fd, encoded->second, (sectors - 1 - ArraySectors) * SectorSize); !s)
    return s;
  // EINVAL means the descriptor does not support syncing, which is not treated as a failed write.
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
    return errors::Fail(errors::New(fmt::format("sync: {}", std::strerror(errno))));
  return {};
}

}  // namespace internal::disk::gpt

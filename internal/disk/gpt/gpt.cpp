/*
 * Places the partitions of a bootable disk and writes them as a GPT to an image file or block
 * device. Write opens the disk, measures it, lets ComputeLayout lay the partitions end to end in
 * whole sectors, and writes the table built from that layout. ComputeLayout itself touches no
 * disk, so a caller can also use it alone to find the offsets, given the same sizes. The table is
 * written only once the layout is known to fit.
 */
#include "internal/disk/gpt/gpt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileio/fileio.h"

namespace internal::disk::gpt {

namespace errors = platform::errors;

namespace {

// The last sector is inclusive: a range of 4 sectors from 2048 ends at 2051, so a range must hold
// at least one sector. type must be a well-formed GUID, since the parse result is used unchecked.
Partition Entry(const char* name, const char* type, const Range& r) {
  return Partition{.Name = name,
                   .Type = *ParseGUID(type),
                   .Unique = {},
                   .FirstSector = r.StartSector,
                   .LastSector = r.StartSector + r.SizeSectors - 1,
                   .Attributes = 0};
}

errors::Result<uint64_t> DiskBytes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return errors::Fail(errors::New(fmt::format("stat: {}", std::strerror(errno))));
  // A block device reports no useful st_size, so only other files are measured this way; a device
  // is asked through the ioctl.
  if (!S_ISBLK(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0)
    return errors::Fail(errors::New(fmt::format("BLKGETSIZE64: {}", std::strerror(errno))));
  return size;
}

}  // namespace

// Entries follow their order on the disk: ESP, Boot, then Root, with Usr before Root when there is
// one. The names of Boot and Root differ between the two layouts.
gpt::Table Layout::Table() const {
  gpt::Table t;
  t.Partitions.push_back(Entry("EFI System Partition", TypeEFISystem, ESP));
  if (HasUsr()) {
    t.Partitions.push_back(Entry("Boot", TypeLinuxFilesystem, Boot));
    t.Partitions.push_back(Entry("Usr", TypeLinuxUsrX86_64, Usr));
    t.Partitions.push_back(Entry("Root", TypeLinuxFilesystem, Root));
  } else {
    t.Partitions.push_back(Entry("Boot Partition", TypeLinuxFilesystem, Boot));
    t.Partitions.push_back(Entry("Root Partition", TypeLinuxFilesystem, Root));
  }
  return t;
}

errors::Result<Layout> ComputeLayout(int64_t disk_bytes, uint64_t boot_bytes, uint64_t esp_bytes,
                                     bool immutable) {
  // The sign is tested first because a negative size would turn into a huge one in the cast.
  if (disk_bytes <= 0 || static_cast<uint64_t>(disk_bytes) / SectorSize < FirstUsableSector)
    return errors::Fail(
        errors::New(fmt::format("disk size {} is too small for GPT layout", disk_bytes)));
  const uint64_t sectors = static_cast<uint64_t>(disk_bytes) / SectorSize;
  const uint64_t last_usable = LastUsableSector(sectors);

  // The division below rounds down, so anything under one sector would become an empty partition.
  if (esp_bytes < SectorSize)
    return errors::Fail(errors::New(
        fmt::format("EFI system partition size {} bytes is less than one sector", esp_bytes)));
  if (boot_bytes < SectorSize)
    return errors::Fail(errors::New(
        fmt::format("boot partition size {} bytes is less than one sector", boot_bytes)));

  Layout l;
  l.ESP = {FirstPartitionSector, esp_bytes / SectorSize};
  l.Boot = {l.ESP.StartSector + l.ESP.SizeSectors, boot_bytes / SectorSize};
  const uint64_t after_boot = l.Boot.StartSector + l.Boot.SizeSectors;
  // The standard root has a fixed size, so space beyond it on a larger disk stays unused. It may
  // end exactly on the last usable sector.
  if (!immutable) {
    l.Root = {after_boot, StandardRootSectors};
    const uint64_t root_end = l.Root.StartSector + l.Root.SizeSectors - 1;
    if (root_end > last_usable)
      return errors::Fail(
          errors::New(fmt::format("disk too small for 3-partition layout: root would end at sector "
                                  "{}, last usable sector is {}",
                                  root_end, last_usable)));
    return l;
  }
  l.Usr = {after_boot, UsrSectors};
  const uint64_t root_start = l.Usr.StartSector + l.Usr.SizeSectors;
  if (root_start >= last_usable)
    return errors::Fail(
        errors::New(fmt::format("disk too small for 4-partition layout: root would start at sector "
                                "{}, disk ends at sector {}",
                                root_start, sectors - 1)));
  // Root takes all that remains, both ends included: from 100 to a last usable sector of 109 makes
  // 10 sectors.
  l.Root = {root_start, last_usable - root_start + 1};
  return l;
}

errors::Result<Layout> Write(const std::string& disk_path, uint64_t boot_bytes, uint64_t esp_bytes,
                             bool immutable) {
  // Without O_CREAT the disk must already exist, at its final size, because the layout is computed
  // from it.
  int fd = open(disk_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return errors::Fail(errors::New(
        fmt::format("error partitioning vmdk: open {}: {}", disk_path, std::strerror(errno))));
  auto size = DiskBytes(fd);
  if (!size) {
    close(fd);
    return errors::Fail(errors::Errorf("error partitioning vmdk: {}", size.error()));
  }
  auto layout = ComputeLayout(static_cast<int64_t>(*size), boot_bytes, esp_bytes, immutable);
  if (!layout) {
    close(fd);
    return layout;
  }
  auto written = WriteTable(fd, *size, layout->Table());
  // Closed before either result is looked at, so the descriptor is released on failure too. A
  // write error is reported ahead of a close error, and a close error alone still fails the call.
  auto closed = platform::fileio::Close(fd, disk_path);
  if (!written) return errors::Fail(errors::Errorf("error partitioning vmdk: {}", written.error()));
  if (!closed) return errors::Fail(errors::Errorf("error partitioning vmdk: {}", closed.error()));
  return layout;
}

}  // namespace internal::disk::gpt

/*
 * Copies partition images into their byte ranges of an existing raw disk and computes the SHA-256
 * of a file. PlaceImages takes the placements one after another, checks each image and passes its
 * descriptor to CopySparse, which walks the image with SEEK_DATA and SEEK_HOLE: holes go to
 * ZeroRange, data goes through a shared buffer to WriteAll. Work stops at the first error, and
 * what earlier steps wrote stays on the disk. FileChecksum stands apart and skips holes in a
 * similar way.
 */
#include "internal/disk/ingraph/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/disk/assembly/fd.h"
#include "pkg/file/oserror.h"
#include "platform/fileio/fileio.h"
#include "platform/oci/digest.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace internal::disk::ingraph {

namespace errors = platform::errors;
using pkg::file::NewPathError;

const errors::Error ErrPartitionImageMissing =
    errors::New("ingraph: partition image missing from export");
const errors::Error ErrPartitionImageTooLarge =
    errors::New("ingraph: partition image larger than its partition");

namespace {

// 4 MiB; in FileChecksum this is also the most that is hashed between two looks at the context.
constexpr std::size_t kCopyBuffer = 4 << 20;

// Repeats pwrite until all n bytes are out, because one call may write fewer than asked: after 3
// of 10 bytes, p and at move on by 3 and 7 remain.
errors::Status WriteAll(int fd, const char* p, std::size_t n, uint64_t at,
                        const std::string& name) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(NewPathError("write", name, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return {};
}

// Makes [at, at+len) of the disk read as zeros without allocating it where the file system can.
errors::Status ZeroRange(int fd, uint64_t at, uint64_t len, const std::string& name,
                         std::vector<char>& buf) {
  // fallocate rejects a length of zero with EINVAL, and CopySparse passes zero whenever data
  // begins right at pos.
  if (len == 0) return {};
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                  static_cast<off_t>(len)) == 0)
    return {};
  // Only a file system or kernel without hole punching gets the slow path of writing zeros; other
  // failures are reported.
  if (errno != EOPNOTSUPP && errno != ENOSYS)
    return errors::Fail(NewPathError("fallocate", name, errno));
  // The buffer belongs to CopySparse and may still hold bytes of the previous data segment.
  std::fill(buf.begin(), buf.end(), 0);
  while (len > 0) {
    std::size_t n = std::min<uint64_t>(len, buf.size());
    if (auto st = WriteAll(fd, buf.data(), n, at, name); !st) return st;
    at += n;
    len -= n;
  }
  return {};
}

// Copies the image's data segments to `offset` of the disk and clears the disk under its holes.
errors::Result<uint64_t> CopySparse(int img, uint64_t size, int disk, uint64_t offset,
                                    const std::string& image, const std::string& disk_name) {
  std::vector<char> buf(kCopyBuffer);
  uint64_t pos = 0, copied = 0;
  while (pos < size) {
    // ENXIO means that only a hole is left from pos on, so data_at becomes size and the rest is
    // cleared at once. For a 16 MiB image with data only at 12 MiB, the first round clears [0, 12
    // MiB) and copies the segment, and the second clears what follows.
    off_t data = ::lseek(img, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 && errno != ENXIO) return errors::Fail(NewPathError("seek", image, errno));
    uint64_t data_at = data < 0 ? size : static_cast<uint64_t>(data);
    if (auto st = ZeroRange(disk, offset + pos, data_at - pos, disk_name, buf); !st)
      return errors::Fail(st.error());
    if (data_at >= size) break;
    off_t hole = ::lseek(img, data, SEEK_HOLE);
    if (hole < 0) return errors::Fail(NewPathError("seek", image, errno));
    // SEEK_HOLE counts the end of the file as a hole, so a segment reaching the end still gets a
    // limit. The cap at size keeps a file that has grown from running past the range PlaceImages
    // checked.
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    for (uint64_t at = data_at; at < end;) {
      ssize_t n = ::pread(img, buf.data(), std::min<uint64_t>(buf.size(), end - at),
                          static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(NewPathError("read", image, errno));
      }
      if (n == 0) return errors::Fail(errors::Errorf("{} shrank while it was copied", image));
      if (auto st = WriteAll(disk, buf.data(), static_cast<std::size_t>(n), offset + at, disk_name);
          !st)
        return errors::Fail(st.error());
      at += static_cast<uint64_t>(n);
      copied += static_cast<uint64_t>(n);
    }
    pos = end;
  }
  return copied;
}

}  // namespace

errors::Status PlaceImages(const std::string& raw_disk, const std::vector<Placement>& placements) {
  // Without O_CREAT a missing disk is an error, and without O_TRUNC the bytes outside the images
  // keep their content.
  assembly::Fd disk(::open(raw_disk.c_str(), O_WRONLY | O_CLOEXEC));
  if (disk.get() < 0)
    return errors::Fail(
        errors::Errorf("open raw disk {}: {}", platform::gocompat::QuoteIfUnprintable(raw_disk), NewPathError("open", raw_disk, errno)));
  for (const auto& p : placements) {
    // Only a regular file of the export goes into the disk: a link there could carry any host
    // file into the image, and a FIFO would hang the bake.
    struct stat st {};
    if (::lstat(p.Path.c_str(), &st) != 0)
      return errors::Fail(errors::Errorf("{}: {}: {}", ErrPartitionImageMissing, platform::gocompat::QuoteIfUnprintable(p.Path),
                                         NewPathError("lstat", p.Path, errno)));
    if (!S_ISREG(st.st_mode))
      return errors::Fail(
          errors::Errorf("{}: {}: not a regular file", ErrPartitionImageMissing, platform::gocompat::QuoteIfUnprintable(p.Path)));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (p.SizeBytes < size)
      return errors::Fail(errors::Errorf("{}: {} is {} bytes, partition holds {}",
                                         ErrPartitionImageTooLarge, platform::gocompat::QuoteIfUnprintable(p.Path), size, p.SizeBytes));
    assembly::Fd img(::open(p.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (img.get() < 0)
      return errors::Fail(errors::Errorf("open partition image {}: {}", platform::gocompat::QuoteIfUnprintable(p.Path),
                                         NewPathError("open", p.Path, errno)));
    struct stat opened {};
    // The path could have been replaced between lstat and open, so the opened file must have the
    // device, inode and size of the one checked.
    if (::fstat(img.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || opened.st_size != st.st_size)
      return errors::Fail(
          errors::Errorf("open partition image {}: changed while it was opened", platform::gocompat::QuoteIfUnprintable(p.Path)));
    auto copied = CopySparse(img.get(), size, disk.get(), p.StartByte, p.Path, raw_disk);
    if (!copied)
      return errors::Fail(errors::Errorf("copy {} into disk: {}", platform::gocompat::QuoteIfUnprintable(p.Path), copied.error()));
    platform::slog::Info("ingraph: placed partition image", "image",
                         p.Path.substr(p.Path.rfind('/') + 1), "offset", p.StartByte, "bytes",
                         size);
  }
  // release() gives up the descriptor so that the explicit close can report its error; the early
  // returns leave closing to Fd.
  return platform::fileio::Close(disk.release(), raw_disk);
}

// Alternates between hashing a hole from the zero buffer and hashing one read at the data after
// it, until a read returns nothing. A regular file of 9 MiB + 7 bytes without data takes updates
// of 4 MiB, 4 MiB and 1 MiB + 7 bytes, then one empty read.
errors::Result<std::string> FileChecksum(const std::string& path,
                                         const platform::context::Context& ctx) {
  assembly::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return errors::Fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("open", path, errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return errors::Fail(errors::Errorf("hash {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("stat", path, errno)));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  platform::oci::Digester digester;
  std::vector<char> buf(kCopyBuffer);
  // The holes of a sparse disk are hashed from a buffer of zeros instead of being read.
  const std::vector<char> zeros(kCopyBuffer, 0);
  const bool regular = S_ISREG(st.st_mode);
  uint64_t pos = 0;
  for (;;) {
    if (auto live = ctx.Err(); !live)
      return errors::Fail(errors::Errorf("hash {}: {}", platform::gocompat::QuoteIfUnprintable(path), live.error()));
    if (regular) {
      off_t data = ::lseek(fd.get(), static_cast<off_t>(pos), SEEK_DATA);
      if (data < 0 && errno != ENXIO)
        return errors::Fail(errors::Errorf("hash {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("seek", path, errno)));
      // With no data left, the rest up to the size seen by fstat counts as a hole. The max keeps
      // data_at from falling below pos when the file has grown past that size.
      const uint64_t data_at = data >= 0
                                   ? static_cast<uint64_t>(data)
                                   : std::max<uint64_t>(pos, static_cast<uint64_t>(st.st_size));
      for (; pos < data_at;) {
        if (auto live = ctx.Err(); !live)
          return errors::Fail(errors::Errorf("hash {}: {}", platform::gocompat::QuoteIfUnprintable(path), live.error()));
        const std::size_t n = std::min<uint64_t>(zeros.size(), data_at - pos);
        digester.Update({zeros.data(), n});
        pos += n;
      }
    }
    // The read may run past the end of the data segment into the next hole, which reads as zeros,
    // so SEEK_HOLE is not needed here.
    ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("hash {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("read", path, errno)));
    }
    if (n == 0) break;
    digester.Update({buf.data(), static_cast<std::size_t>(n)});
    pos += static_cast<uint64_t>(n);
  }
  return digester.Finish().hex;
}

}  // namespace internal::disk::ingraph

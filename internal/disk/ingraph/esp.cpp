/*
 * Turns a host directory into a FAT32 image file next to it and then stamps a caller-chosen serial
 * into that file. BuildEFISysPartImage drives the steps: it creates the image, walks the tree into
 * it through CopyTreeInto, closes it, and reopens the finished file in PinFAT32VolumeID. The walk
 * visits a directory before its contents, since Fat32Image takes an entry only under a parent it
 * already knows. The stamping has to come after the close, because closing writes the boot sectors
 * that hold the serial. Each layer adds its own prefix to an error, so a message reads from the
 * outer step to the failing call.
 */
#include "internal/disk/ingraph/esp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/disk/assembly/fd.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace internal::disk::ingraph {

namespace errors = platform::errors;
using pkg::file::NewPathError;

namespace {

using assembly::Fd;

// The kind and permissions of a non-regular entry, written as Go writes file modes ("Lrwxrwxrwx").
std::string ModeText(mode_t mode) {
  // Shifting 0400 right moves from the owner's read bit to the others' execute bit, so a FIFO with
  // mode 0644 gives "prw-r--r--".
  std::string out;
  if (S_ISLNK(mode)) out = "L";
  else if (S_ISBLK(mode)) out = "D";
  else if (S_ISCHR(mode)) out = "Dc";
  else if (S_ISFIFO(mode)) out = "p";
  else if (S_ISSOCK(mode)) out = "S";
  else out = "?";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

errors::Status CopyFile(Fat32Image& fs, const std::string& host, const std::string& fat_path) {
  // Walk has already seen a regular file here; O_NOFOLLOW makes the open fail if the last path
  // component has become a symlink since.
  Fd in(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errors::Fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(host), NewPathError("open", host, errno)));
  auto out = fs.CreateFile(fat_path);
  if (!out) return errors::Fail(errors::Errorf("create {} in esp: {}", fat_path, out.error()));
  std::optional<errors::Error> copy_err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = NewPathError("read", host, errno);
      break;
    }
    if (n == 0) break;
    if (auto st = (*out)->Write({buf.data(), static_cast<std::size_t>(n)}); !st) {
      copy_err = st.error();
      break;
    }
  }
  // The FAT file is closed even after a failed copy, since that clears the image's open-file flag.
  // The copy error is the one reported when both fail.
  auto closed = (*out)->Close();
  if (copy_err) return errors::Fail(errors::Errorf("copy {} into esp: {}", fat_path, *copy_err));
  if (!closed) return errors::Fail(errors::Errorf("close {} in esp: {}", fat_path, closed.error()));
  return {};
}

// Depth first, lexical order; an entry's lookup failure ends the walk unchanged.
errors::Status Walk(Fat32Image& fs, const std::string& root, const std::string& rel) {
  const std::string host = rel.empty() ? root : pkg::file::Join(root, rel);
  struct stat st {};
  // lstat reports a symlink as itself, so links found in the tree reach the warning below and
  // their targets are not copied.
  if (::lstat(host.c_str(), &st) != 0) return errors::Fail(NewPathError("lstat", host, errno));
  const std::string fat_path = "/" + rel;
  if (S_ISDIR(st.st_mode)) {
    if (!rel.empty())
      if (auto s = fs.Mkdir(fat_path); !s) return errors::Fail(errors::Errorf("mkdir {} in esp: {}", fat_path, s.error()));
    DIR* d = ::opendir(host.c_str());
    if (!d) return errors::Fail(NewPathError("open", host, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved at once because closedir may change errno. The directory is closed before the
    // recursion, so a deep tree does not hold one descriptor per level.
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return errors::Fail(NewPathError("readdirent", host, read_errno));
    // readdir's order is up to the host file system. Clusters and directory records are handed out
    // in call order, so sorting is needed for equal trees to give equal images.
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      if (auto s = Walk(fs, root, rel.empty() ? n : rel + "/" + n); !s) return s;
    return {};
  }
  if (S_ISREG(st.st_mode)) return CopyFile(fs, host, fat_path);
  platform::slog::Warn("ingraph/esp: skipping non-regular file, FAT cannot represent it", "path", fat_path, "mode",
                       ModeText(st.st_mode));
  return {};
}

}  // namespace

std::string CacheDirOf(std::string_view path) { return pkg::file::Dir(path); }

errors::Status CopyTreeInto(Fat32Image& fs, const std::string& dir) {
  if (auto s = Walk(fs, dir, ""); !s) return errors::Fail(errors::Errorf("walk {}: {}", dir, s.error()));
  return {};
}

// The id is parsed in full before the image is opened, so a malformed one leaves the file
// untouched. Either letter case is accepted.
errors::Status PinFAT32VolumeID(const std::string& image, std::string_view volume_id) {
  uint32_t v = 0;
  std::string_view digits = volume_id;
  bool ok = digits.size() == 8;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) ok = false;
    v = v << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
  }
  if (!ok) return errors::Fail(errors::Errorf("volume id {:?} is not 8 hex digits", volume_id));
  // FAT stores the serial little-endian: "1a2b3c4d" parses to 0x1A2B3C4D and is written as 4d 3c
  // 2b 1a.
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  Fd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return errors::Fail(errors::Errorf("open esp image: {}", NewPathError("open", image, errno)));
  // The serial sits at byte 67 of a boot sector; the backup copy is in sector 6, so its offset is
  // 6 * 512 + 67 = 3139.
  for (off_t at : {off_t{67}, off_t{3139}})
    if (::pwrite(fd.get(), bytes, 4, at) != 4)
      return errors::Fail(errors::Errorf("write volume id at {}: {}", at, NewPathError("write", image, errno ? errno : EIO)));
  // Closed by hand so that a close error reaches the caller.
  if (::close(fd.release()) != 0) return errors::Fail(NewPathError("close", image, errno));
  return {};
}

errors::Result<std::string> BuildEFISysPartImage(const std::string& tree, uint64_t size_bytes,
                                                 std::string_view volume_id) {
  // Create opens with O_EXCL, so an image left by an earlier build has to go first. The unlink
  // result is ignored: a missing file is the normal case, and one that could not be removed makes
  // Create fail.
  const std::string image = pkg::file::Join(CacheDirOf(tree), "esp.img");
  ::unlink(image.c_str());
  auto fs = Fat32Image::Create(image, size_bytes, "EFI System");
  if (!fs) {
    // A file that cannot be made is the image's failure; a size that holds no FAT32 the format's.
    if (platform::errors::As<pkg::file::PathError>(fs.error()))
      return errors::Fail(errors::Errorf("create esp image: {}", fs.error()));
    return errors::Fail(errors::Errorf("create fat32 filesystem: {}", fs.error()));
  }
  // On failure the partly written image stays on disk without its FATs and boot sectors; the next
  // build removes it.
  if (auto s = CopyTreeInto(**fs, tree); !s)
    return errors::Fail(errors::Errorf("populate esp from {}: {}", tree, s.error()));
  if (auto s = (*fs)->Close(); !s) return errors::Fail(errors::Errorf("close esp image: {}", s.error()));
  if (auto s = PinFAT32VolumeID(image, volume_id); !s)
    return errors::Fail(errors::Errorf("pin esp volume id: {}", s.error()));
  return image;
}

}  // namespace internal::disk::ingraph

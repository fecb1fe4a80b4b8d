/*
 * Writes a file tree out as a pax tar stream through libarchive, or as plain files in a directory.
 * Export chooses by the entry's type; for a tar, an open descriptor is preferred to "dest", and
 * "dest" is either opened in place or filled through an atomic file. WriteTar makes one pass over
 * the tree, sharing the archive handle, a read buffer and a table of hard-linked inodes between
 * all entries. The first failure ends the export.
 */
#include "platform/buildengine/exporter/exporter.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/fsutil/xattr.h"
#include "platform/fileio/fileio.h"

namespace platform::buildengine::exporter {

namespace {

// Covers the early error returns. WriteTar still closes the archive itself on success, because a
// failure to close would go unseen here.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

errors::Error ArchiveError(struct archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  // The archive's own text ("Write error") does not say why; the system's error does.
  const int err = archive_errno(a);
  // libarchive sets a negative number for errors without a system cause, for which strerror would
  // have nothing useful to say.
  if (err > 0)
    return errors::Errorf("tar export: {}: {}: {}", what, msg ? msg : "unknown error", std::strerror(err));
  return errors::Errorf("tar export: {}: {}", what, msg ? msg : "unknown error");
}

}  // namespace

errors::Status WriteTar(const std::string& root, int fd) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return errors::Fail(ArchiveError(a.get(), "format"));
  // Extended attributes as SCHILY.xattr records only, the form every tar reader knows.
  if (archive_write_set_format_option(a.get(), "pax", "xattrheader", "SCHILY") != ARCHIVE_OK)
    return errors::Fail(ArchiveError(a.get(), "format"));
  // Keeps the last block at its real length. By default libarchive pads it for pipes and devices
  // but not for regular files, so the length would depend on the destination.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return errors::Fail(ArchiveError(a.get(), "open"));
  // First archived path of each file with several names. The device is part of the key because
  // inode numbers are unique only within one file system.
  std::map<std::pair<dev_t, ino_t>, std::string> links;
  std::vector<char> buf(1 << 20);

  auto st = fsutil::Walk(root, [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
    std::string host = root + "/" + rel;
    std::unique_ptr<struct archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), S_ISDIR(st.st_mode) ? (rel + "/").c_str() : rel.c_str());
    archive_entry_set_mode(e.get(), st.st_mode);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    bool data = false;
    std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    // A later name of a known inode becomes a link entry of size 0, with no data following.
    // Directories are left out because their link count can exceed 1 merely through
    // subdirectories.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && links.contains(key)) {
      archive_entry_set_hardlink(e.get(), links[key].c_str());
      archive_entry_set_size(e.get(), 0);
    } else {
      if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) links.emplace(key, rel);
      if (S_ISREG(st.st_mode)) {
        archive_entry_set_size(e.get(), st.st_size);
        // An empty file needs only its header, so it is never opened.
        data = st.st_size > 0;
      } else if (S_ISLNK(st.st_mode)) {
        auto target = fsutil::ReadLink(host);
        if (!target) return errors::Fail(target.error());
        archive_entry_set_symlink(e.get(), target->c_str());
      } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        archive_entry_set_rdevmajor(e.get(), major(st.st_rdev));
        archive_entry_set_rdevminor(e.get(), minor(st.st_rdev));
      } else if (S_ISSOCK(st.st_mode)) {
        return fsutil::WalkAction::Continue;  // sockets have no tar form
      }
    }
    auto attrs = fsutil::GetXattrs(host);
    if (!attrs) return errors::Fail(attrs.error());
    for (const auto& [name, value] : *attrs)
      archive_entry_xattr_add_entry(e.get(), name.c_str(), value.data(), value.size());
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return errors::Fail(ArchiveError(a.get(), rel));
    if (data) {
      int in = open(host.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return errors::Fail(fsutil::SysError("open", host, errno));
      // The header has already promised st_size bytes, so exactly that many are sent. Bytes
      // appended since the stat are ignored, and an early end of file is an error. With full
      // reads, a 2.5 MiB file takes rounds of 1, 1 and 0.5 MiB.
      off_t left = st.st_size;
      while (left > 0) {
        ssize_t n = read(in, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close(in);
          return errors::Fail(errors::Errorf("tar export: {} changed while it was read", rel));
        }
        if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) != n) {
          close(in);
          return errors::Fail(ArchiveError(a.get(), rel));
        }
        left -= n;
      }
      close(in);
    }
    return fsutil::WalkAction::Continue;
  });
  if (!st) return st;
  // Closing writes the end-of-archive marker and whatever is still buffered, so a full disk may
  // show up only here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return errors::Fail(ArchiveError(a.get(), "close"));
  return {};
}

// Copies the children of root one by one instead of root itself, which is why dir keeps its own
// metadata. Entries copied before a failure are not removed here.
errors::Status WriteLocal(const std::string& root, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Fail(errors::Errorf("local export: create {}: {}", dir, ec.message()));
  auto names = fsutil::ReadDirNames(root);
  if (!names) return errors::Fail(names.error());
  for (const auto& n : *names) {
    if (auto st = fsutil::CopyEntry(root + "/" + n, dir + "/" + n); !st)
      return errors::Fail(errors::Errorf("local export: {}", st.error()));
  }
  return {};
}

// On success the response map is empty for both types.
errors::Result<std::map<std::string, std::string>> Export(const std::string& root, const Entry& entry) {
  auto dest = entry.attrs.find("dest");
  if (entry.type == "tar") {
    if (entry.output_fd >= 0) {
      if (auto st = WriteTar(root, entry.output_fd); !st) return errors::Fail(st.error());
      return std::map<std::string, std::string>{};
    }
    if (dest == entry.attrs.end()) return errors::Fail(errors::New("tar export: no output and no dest"));
    // A device at dest (say /dev/null), or a FIFO that a reader holds open (say /dev/stdout of
    // a pipe), is written to: putting a file in its place would remove it for everyone. A FIFO
    // without a reader is replaced (opening it would wait for one).
    int fd = -1;
    // stat follows symbolic links, so a link to a device or FIFO is treated like its target.
    if (struct stat ds; stat(dest->second.c_str(), &ds) == 0) {
      if (S_ISCHR(ds.st_mode) || S_ISBLK(ds.st_mode)) {
        fd = open(dest->second.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errors::Fail(fsutil::SysError("tar export: open", dest->second, errno));
      } else if (S_ISFIFO(ds.st_mode)) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it. fd then
        // stays negative and the atomic path below takes over.
        fd = open(dest->second.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
          // Blocking mode is restored before writing; otherwise a full pipe would fail the write
          // instead of waiting for the reader.
          int flags = fcntl(fd, F_GETFL);
          if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            // Saved first, since close may overwrite errno.
            int e = errno;
            close(fd);
            return errors::Fail(fsutil::SysError("tar export: open", dest->second, e));
          }
        }
      }
    }
    if (fd >= 0) {
      auto st = WriteTar(root, fd);
      // The descriptor is closed in either case, but a close error is reported only if writing
      // succeeded, so the earlier error is not hidden.
      if (close(fd) != 0 && st) return errors::Fail(fsutil::SysError("tar export: close", dest->second, errno));
      if (!st) return errors::Fail(st.error());
      return std::map<std::string, std::string>{};
    }
    // The archive appears at dest only when complete: a failed or killed export leaves what
    // was there before, and no partial archive.
    auto file = fileio::AtomicFile::Create(dest->second, fileio::FileMode::KeepExisting(0644));
    if (!file) return errors::Fail(errors::Errorf("tar export: {}", file.error()));
    if (auto st = WriteTar(root, file->fd()); !st) return errors::Fail(st.error());
    if (auto st = file->Commit(); !st) return errors::Fail(errors::Errorf("tar export: {}", st.error()));
    return std::map<std::string, std::string>{};
  }
  if (entry.type == "local") {
    // An explicit output directory takes precedence over "dest".
    std::string dir = entry.output_dir;
    if (dir.empty() && dest != entry.attrs.end()) dir = dest->second;
    if (dir.empty()) return errors::Fail(errors::New("local export: no output directory"));
    if (auto st = WriteLocal(root, dir); !st) return errors::Fail(st.error());
    return std::map<std::string, std::string>{};
  }
  return errors::Fail(errors::Errorf("unknown exporter type {}", entry.type));
}

}  // namespace platform::buildengine::exporter

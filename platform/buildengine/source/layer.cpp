/*
 * Turns a tar stream into changes on a directory tree. ApplyLayer pulls the blob through a Feed,
 * which decompresses and digests it as libarchive asks for data, while UnpackTree lets libarchive
 * read a plain descriptor itself; both hand their entries to an Applier. The Applier finds the
 * entry's parent inside the root, carries out deletions, makes the node and sets its metadata, and
 * remembers which names this stream created. Entry has to be called in stream order, since a
 * file's data is read from the archive during the call, and Finish once after the last entry,
 * since directory times are held back until then.
 */
#include "platform/buildengine/source/layer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <memory>
#include <set>
#include <vector>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/fileio/fileio.h"
#include "platform/oci/compression.h"
#include "platform/oci/digest.h"

namespace platform::buildengine::source {

using fsutil::SysError;

namespace {

constexpr std::string_view kWhiteout = ".wh.";
constexpr std::string_view kOpaque = ".wh..wh..opq";

/// Feeds libarchive the uncompressed layer: each read takes the next piece of the blob file
/// through the decompressor (which also digests it).
struct Feed {
  int fd = -1;
  std::unique_ptr<oci::LayerReader> reader;
  std::string pending, current;
  std::vector<char> buf = std::vector<char>(1 << 16);
  bool eof = false;
  std::optional<errors::Error> err;

  /// Reads compressed pieces until some uncompressed data is pending or the blob ends.
  bool Fill() {
    // A compressed piece may yield no output yet, so the loop goes on until some appears. Read
    // would otherwise hand libarchive zero bytes, which means the end of the archive.
    while (pending.empty() && !eof) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = SysError("read layer", "", errno);
        return false;
      }
      if (n == 0) {
        // Closing the reader is the last step of the stream, so a failure that can only show once
        // all bytes are in, such as a digest mismatch, surfaces here as err.
        eof = true;
        if (auto st = reader->Close(); !st) {
          err = st.error();
          return false;
        }
        break;
      }
      if (auto st = reader->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        err = st.error();
        return false;
      }
    }
    return true;
  }

  // The read callback for libarchive. A return of -1 only says that reading failed; the cause
  // stays in err, which ApplyLayer prefers to libarchive's own message.
  static la_ssize_t Read(struct archive*, void* self, const void** out) {
    auto* f = static_cast<Feed*>(self);
    if (!f->Fill()) return -1;
    // libarchive goes on using the returned bytes until its next read, so they move to current,
    // which nothing touches before then, while pending is free for the reader to fill. Once the
    // blob is used up, pending is empty here and the returned size 0 marks the end.
    f->current.swap(f->pending);
    f->pending.clear();
    *out = f->current.data();
    return static_cast<la_ssize_t>(f->current.size());
  }
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

/// The entry name as a clean relative path; empty for the root; nothing when it names "..".
std::optional<std::string> CleanName(std::string_view name) {
  // Empty and "." elements are dropped, so "./a//b/" gives "a/b" and "/etc" gives "etc". A ".."
  // element is refused wherever it stands, even in "a/../b", which would stay inside the root.
  // Since one path has one spelling afterwards, the result can serve as a key in the sets of
  // Applier.
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// For "etc/conf.d/new" this gives "etc/conf.d"; a name without a slash gives the empty string,
// which stands for the root.
std::string Dir(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? "" : rel.substr(0, pos);
}

std::string Base(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? rel : rel.substr(pos + 1);
}

bool OwnXattr(std::string_view name) {
  // Kept by the snapshotters for themselves; a layer must not forge them.
  return name.starts_with("trusted.overlay.") || name.starts_with("user.overlay.") ||
         name.starts_with("user.fuseoverlayfs.");
}

// Applies the entries of one stream. Its sets describe that stream only, so each layer needs an
// Applier of its own: with a shared one, whiteouts of the second layer would spare what the first
// had created.
class Applier {
 public:
  explicit Applier(std::string root, bool whiteouts = true) : root_(std::move(root)), whiteouts_(whiteouts) {}

  errors::Status Entry(struct archive* a, struct archive_entry* e) {
    auto rel = CleanName(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    if (!rel) return errors::Fail(errors::Errorf("layer entry {} leads out of the root", archive_entry_pathname(e)));
    if (rel->empty()) return {};  // the root keeps what it has
    auto parent = Parent(*rel);
    if (!parent) return errors::Fail(parent.error());
    std::string base = Base(*rel);
    // The opaque marker also starts with ".wh.", so it is tested before the ordinary whiteouts,
    // which would pass over it as a reserved name.
    if (whiteouts_ && base == kOpaque) return Opaque(Dir(*rel), *parent);
    if (whiteouts_ && base.starts_with(kWhiteout)) {
      std::string name = base.substr(kWhiteout.size());
      // The name is one element of the directory; these three would name the directory itself,
      // its parent, or nothing.
      if (name.empty() || name == "." || name == "..")
        return errors::Fail(errors::Errorf("layer entry {}: whiteout names no entry", *rel));
      // For "etc/.wh.gone" name is "gone" and this path is "etc/gone", the form in which created_
      // holds its names.
      std::string gone = Dir(*rel).empty() ? name : Dir(*rel) + "/" + name;
      // Other names starting with ".wh..wh." are ignored and make no file. A whiteout speaks of
      // the lower layers, so a name that this layer has itself created stays, even when the
      // whiteout comes after it.
      if (base.starts_with(".wh..wh.") || created_.contains(gone)) return {};
      return fsutil::RemoveAll(*parent + "/" + name);
    }
    // Only the parent has been resolved; the last element is used as it stands. A symbolic link
    // already there is therefore replaced and not followed.
    std::string host = *parent + "/" + base;
    mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    struct stat old;
    if (lstat(host.c_str(), &old) == 0) {
      // A directory entry over an existing directory keeps that directory and its contents, and
      // only its metadata changes. In every other case the old node goes first, because the calls
      // below that make links, files and special nodes fail when the name exists.
      if (!(type == AE_IFDIR && !hardlink && S_ISDIR(old.st_mode)))
        if (auto st = fsutil::RemoveAll(host); !st) return st;
    }
    // The name is recorded before the node is made, so the branches below that leave the entry out
    // have to erase it again. A name left out earlier counts as present once a later entry takes
    // it.
    created_.insert(*rel);
    left_out_.erase(*rel);
    if (hardlink) {
      // A hard link in a tar names its target from the root of the archive, not from the link's
      // directory, so it is cleaned and resolved just like an entry name.
      auto target = CleanName(hardlink);
      if (!target || target->empty()) return errors::Fail(errors::Errorf("layer entry {}: bad link target {}", *rel, hardlink));
      if (left_out_.contains(*target)) {  // a further name of a device node left out
        created_.erase(*rel);
        left_out_.insert(*rel);
        return {};
      }
      auto src = fsutil::ResolveInRoot(root_, *target, false);
      if (!src) return errors::Fail(src.error());
      if (link(src->c_str(), host.c_str()) != 0) return errors::Fail(SysError("link", *rel, errno));
      // Meta is not called for a hard link: the new name shares the inode of its target, which
      // already has its owner, mode and times.
      return {};
    }
    switch (type) {
      case AE_IFDIR:
        // The mode stays narrow until Meta sets the real one. EEXIST is the case of the existing
        // directory that was kept above.
        if (mkdir(host.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(SysError("mkdir", *rel, errno));
        dirs_.push_back({host, archive_entry_mtime(e), archive_entry_mtime_nsec(e)});
        break;
      case AE_IFREG: {
        int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errors::Fail(SysError("create", *rel, errno));
        auto st = WriteData(a, fd, *rel);
        // The descriptor is closed whether or not the data could be written, and a write error is
        // reported ahead of a close error.
        auto closed = fileio::Close(fd, *rel);
        if (!st) return st;
        if (!closed) return closed;
        break;
      }
      case AE_IFLNK:
        if (symlink(archive_entry_symlink(e) ? archive_entry_symlink(e) : "", host.c_str()) != 0)
          return errors::Fail(SysError("symlink", *rel, errno));
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        if (!fsutil::CanMakeDevices()) {
          created_.erase(*rel);
          left_out_.insert(*rel);
          return {};
        }
        // The AE_IF file types have the same values as Linux's S_IF bits, so type can go straight
        // to mknod. The permission bits follow in Meta.
        if (mknod(host.c_str(), type | 0600, makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e))) != 0)
          return errors::Fail(SysError("mknod", *rel, errno));
        break;
      case AE_IFIFO:
        if (mkfifo(host.c_str(), 0600) != 0) return errors::Fail(SysError("mkfifo", *rel, errno));
        break;
      default:
        created_.erase(*rel);
        return {};  // sockets and unknown types have no place in a layer
    }
    return Meta(e, host, *rel, type);
  }

  /// Directory times last, once nothing is written into them any more.
  errors::Status Finish() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      // The entry's modification time serves as access time too, here and in Meta.
      struct timespec t[2] = {{it->sec, it->nsec}, {it->sec, it->nsec}};
      if (utimensat(AT_FDCWD, it->path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
        return errors::Fail(SysError("set times of", it->path, errno));
    }
    return {};
  }

 private:
  struct DirTime {
    std::string path;
    time_t sec;
    long nsec;
  };

  /// The host directory that holds rel, created (as root, mode 0755) when the layer skipped it.
  errors::Result<std::string> Parent(const std::string& rel) {
    // Symbolic links on the way are resolved as if root_ were "/", so a link to "/data" leads to
    // "data" below root_. That target need not exist yet, which is why the missing directories are
    // made afterwards.
    auto dir = fsutil::ResolveInRoot(root_, Dir(rel), true);
    if (!dir) return dir;
    struct stat st;
    if (lstat(dir->c_str(), &st) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(*dir, ec);
      if (ec) return errors::Fail(errors::Errorf("layer entry {}: {}", rel, ec.message()));
    } else if (!S_ISDIR(st.st_mode)) {
      return errors::Fail(errors::Errorf("layer entry {}: parent is not a directory", rel));
    }
    return dir;
  }

  // Empties host_dir of what the lower layers put there. Only its direct children are looked at:
  // with "etc/conf.d/new" in created_, "new" stays and "old" goes. This makes the marker work both
  // before and after the directory's new contents.
  errors::Status Opaque(const std::string& dir, const std::string& host_dir) {
    auto names = fsutil::ReadDirNames(host_dir);
    if (!names) return errors::Fail(names.error());
    for (const auto& n : *names) {
      std::string rel = dir.empty() ? n : dir + "/" + n;
      if (created_.contains(rel)) continue;
      if (auto st = fsutil::RemoveAll(host_dir + "/" + n); !st) return st;
    }
    return {};
  }

  // Copies the data of the current entry to fd. Each block comes with its own offset, and gaps
  // between blocks are not written, so the holes of a sparse file remain holes that read as zeros.
  static errors::Status WriteData(struct archive* a, int fd, const std::string& rel) {
    const void* block;
    size_t size;
    // The call that returns ARCHIVE_EOF sets this as well, to the full size of the entry, and
    // ftruncate below relies on that value and not on the end of the last block.
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
      const char* p = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t n = pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errors::Fail(SysError("write", rel, errno));
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
    }
    if (r != ARCHIVE_EOF) return errors::Fail(errors::Errorf("layer entry {}: {}", rel, archive_error_string(a)));
    // A sparse file may end in a hole.
    if (ftruncate(fd, offset) != 0) return errors::Fail(SysError("truncate", rel, errno));
    return {};
  }

  static errors::Status Meta(struct archive_entry* e, const std::string& host, const std::string& rel, mode_t type) {
    // The owner comes before the attributes too, because Linux drops a file's security.capability
    // attribute when its owner changes. The calls with l in their names act on a symbolic link
    // itself; chmod would follow it, which is why links are left out there.
    if (lchown(host.c_str(), static_cast<uid_t>(archive_entry_uid(e)), static_cast<gid_t>(archive_entry_gid(e))) != 0)
      return errors::Fail(SysError("chown", rel, errno));
    archive_entry_xattr_reset(e);
    const char* name;
    const void* value;
    size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
      if (OwnXattr(name)) continue;
      if (lsetxattr(host.c_str(), name, value, size, 0) != 0)
        return errors::Fail(SysError(fmt::format("set attribute {} of", name), rel, errno));
    }
    // After the owner, which clears set-id bits.
    if (type != AE_IFLNK && chmod(host.c_str(), archive_entry_perm(e) & 07777) != 0)
      return errors::Fail(SysError("chmod", rel, errno));
    // Directories are left to Finish, since entries still to come may be written into them and
    // change their times.
    if (type != AE_IFDIR) {
      struct timespec t[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                              {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      if (utimensat(AT_FDCWD, host.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
        return errors::Fail(SysError("set times of", rel, errno));
    }
    return {};
  }

  std::string root_;
  bool whiteouts_;
  // Clean relative paths of what this stream has made; whiteouts and opaque markers spare them.
  std::set<std::string> created_;
  std::set<std::string> left_out_;  // device nodes of this layer that could not be made
  std::vector<DirTime> dirs_;
};

}  // namespace

errors::Status ApplyLayer(const std::string& root, const std::string& blob_path, oci::Compression c,
                          const std::string& diff_id) {
  // libarchive and the reader's callback both hold the address of feed. It is declared before the
  // archive so that it is destroyed after it; keep that order.
  Feed feed;
  feed.fd = open(blob_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (feed.fd < 0) return errors::Fail(SysError("open layer", blob_path, errno));
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } close_fd{feed.fd};
  feed.reader = std::make_unique<oci::LayerReader>(c, diff_id, [&feed](std::string_view d) -> errors::Status {
    // A single Write may deliver several pieces, so they are appended and not assigned.
    feed.pending.append(d);
    return {};
  });

  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, &Feed::Read, nullptr) != ARCHIVE_OK)
    return errors::Fail(feed.err ? *feed.err : errors::Errorf("layer: {}", archive_error_string(a.get())));
  Applier applier(root);
  struct archive_entry* e;
  int r;
  // ARCHIVE_WARN still delivers a usable entry, so it does not end the loop.
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    if (auto st = applier.Entry(a.get(), e); !st) return errors::Fail(feed.err ? *feed.err : st.error());
  }
  if (r != ARCHIVE_EOF) return errors::Fail(feed.err ? *feed.err : errors::Errorf("layer: {}", archive_error_string(a.get())));
  // Whatever follows the end of the archive still counts for the digest.
  while (!feed.eof) {
    // Fill returns at once while data is pending, so without this clear the loop would never reach
    // the end of the blob.
    feed.pending.clear();
    if (!feed.Fill()) return errors::Fail(*feed.err);
  }
  // The end of the stream, and with it the digest, is reached only after all entries have been
  // written. On failure the tree is therefore left partly changed.
  return applier.Finish();
}

errors::Status UnpackTree(const std::string& root, int fd) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  // libarchive does not close a descriptor opened this way, so fd stays open and remains the
  // caller's.
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK)
    return errors::Fail(errors::Errorf("tree: {}", archive_error_string(a.get())));
  Applier applier(root, false);
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    if (auto st = applier.Entry(a.get(), e); !st) return st;
  }
  if (r != ARCHIVE_EOF) return errors::Fail(errors::Errorf("tree: {}", archive_error_string(a.get())));
  return applier.Finish();
}

}  // namespace platform::buildengine::source

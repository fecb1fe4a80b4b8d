/*
 * Copies single entries and whole trees by recursion through CopyAt, which makes an entry and then
 * calls Meta to set its owner, mode, attributes and times. Regular file bytes go through
 * CopyFileData, unless the options supply another function: a clone first, then the data extents
 * through CopyRange. The links_ map lives as long as its Copier and leads from a source inode to
 * its first copy, so further names become hard links to that copy. A reported error ends the copy,
 * and what was made until then stays at the destination.
 */
#include "platform/buildengine/fsutil/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/fsutil/xattr.h"
#include "platform/fileio/walk.h"

namespace platform::buildengine::fsutil {

namespace {

/// Copies the bytes [pos, end) of in to the same offsets of out: in-kernel where it can, else
/// by reading and writing.
errors::Status CopyRange(int in, int out, off_t pos, off_t end) {
  while (pos < end) {
    // The call advances the offsets it is given, so it gets copies; pos moves only by the n bytes
    // really copied.
    off_t from = pos, to = pos;
    ssize_t n = copy_file_range(in, &from, out, &to, static_cast<size_t>(end - pos), 0);
    if (n < 0 && errno == EINTR) continue;
    // These four errors mean that the kernel or this pair of files cannot copy in-kernel; the loop
    // below then carries on from the current pos.
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return errors::Fail(SysError("copy", "file data", errno));
    if (n < 0) break;
    if (n == 0) return {};  // the source is shorter than it was
    pos += n;
  }
  std::vector<char> buf(static_cast<size_t>(std::min<off_t>(end - pos, off_t{1} << 20)));
  while (pos < end) {
    ssize_t n = pread(in, buf.data(), static_cast<size_t>(std::min<off_t>(end - pos, static_cast<off_t>(buf.size()))), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("read", "file data", errno));
    }
    if (n == 0) break;
    // pwrite may take fewer bytes than asked: with n = 100 and a first write of 60, the next one
    // puts 40 bytes at pos + 60.
    for (ssize_t w = 0; w < n;) {
      ssize_t m = pwrite(out, buf.data() + w, static_cast<size_t>(n - w), pos + w);
      if (m < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(SysError("write", "file data", errno));
      }
      w += m;
    }
    pos += n;
  }
  return {};
}

}  // namespace

errors::Status CopyFileData(int in, int out, off_t size) {
  if (size == 0) return {};
  // A failed clone is no error, whatever its errno: the extents are copied instead.
  if (ioctl(out, FICLONE, in) == 0) return {};
  // Only the data extents are copied and the holes between them stay holes: a disk image of
  // many GiB holding little takes the room of what it holds.
  off_t pos = 0;
  while (pos < size) {
    // This moves in's own file offset, which does not disturb CopyRange, as it passes explicit
    // offsets.
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return errors::Fail(SysError("seek", "file data", errno));
      data = pos;  // no extent map: copy the rest as data
    }
    if (data >= size) break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (auto s = CopyRange(in, out, data, hole); !s) return s;
    pos = hole;
  }
  // Nothing writes a hole at the end, so the length is set here: a 16 MiB file with data only in
  // its first 1 MiB would otherwise end at 1 MiB.
  if (ftruncate(out, size) != 0) return errors::Fail(SysError("truncate", "file data", errno));
  return {};
}

bool CanMakeDevices() {
  if (geteuid() != 0) return false;
  // The initial namespace maps every id to itself: "0 0 4294967295".
  FILE* f = fopen("/proc/self/uid_map", "re");
  if (!f) return true;
  unsigned long long inside = 1, outside = 1, length = 0;
  int n = fscanf(f, "%llu %llu %llu", &inside, &outside, &length);
  fclose(f);
  // A namespace that maps its root to an ordinary id, say "0 100000 65536", fails on outside and
  // length, so its root counts as unable.
  return n == 3 && inside == 0 && outside == 0 && length == 4294967295ULL;
}

errors::Status RemoveAll(const std::string& path) { return fileio::RemoveAll(path); }

// The order matters: on Linux a chown clears the setuid bit of an executable and drops its
// security.capability, so mode and attributes follow it. With chmod first, a file of mode 04751
// would arrive as 0751. Times come from st, taken before the source was read, so its access time
// is the one from before the copy.
errors::Status Copier::Meta(const std::string& src, const std::string& dst, const struct stat& st) {
    uid_t uid = opts_.uid ? *opts_.uid : st.st_uid;
    gid_t gid = opts_.gid ? *opts_.gid : st.st_gid;
    if (lchown(dst.c_str(), uid, gid) != 0) return errors::Fail(SysError("chown", dst, errno));
    bool link = S_ISLNK(st.st_mode);
    // chmod follows symbolic links and would change the target's mode instead.
    if (!link) {
      mode_t mode = opts_.mode ? *opts_.mode : (st.st_mode & 07777);
      if (chmod(dst.c_str(), mode) != 0) return errors::Fail(SysError("chmod", dst, errno));
    }
    auto attrs = GetXattrs(src);
    if (!attrs) return errors::Fail(attrs.error());
    for (const auto& [name, value] : *attrs) {
      if (lsetxattr(dst.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        // Attributes that the destination does not support are dropped, as are those that may not
        // be set on a symbolic link.
        if (errno == ENOTSUP || (link && errno == EPERM)) continue;
        return errors::Fail(SysError("set extended attribute " + name + " of", dst, errno));
      }
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return errors::Fail(SysError("set times of", dst, errno));
    return {};
  }

errors::Status Copier::Copy(const std::string& src, const std::string& dst) { return CopyAt(src, dst, ""); }

// rel is the path below the copied source, "" for the source itself, and serves only exclude: for
// d/e the filter sees "d", then "d/e". Refusing "d" leaves out all below it, as the recursion
// never enters it.
errors::Status Copier::CopyAt(const std::string& src, const std::string& dst, const std::string& rel) {
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) return errors::Fail(SysError("lstat", src, errno));
    struct stat dst_st;
    bool exists = lstat(dst.c_str(), &dst_st) == 0;
    if (!exists && errno != ENOENT) return errors::Fail(SysError("lstat", dst, errno));

    if (S_ISDIR(st.st_mode)) {
      // lstat does not follow links, so a symbolic link to a directory at dst is removed too, and
      // the copy is not written through it.
      if (exists && !S_ISDIR(dst_st.st_mode)) {
        if (unlink(dst.c_str()) != 0) return errors::Fail(SysError("remove", dst, errno));
        exists = false;
      }
      // Owner-only but writable until Meta runs, so even a directory of mode 0555 can be filled.
      if (!exists && mkdir(dst.c_str(), 0700) != 0) return errors::Fail(SysError("mkdir", dst, errno));
      auto names = ReadDirNames(src);
      if (!names) return errors::Fail(names.error());
      for (const auto& n : *names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (opts_.exclude && opts_.exclude(r)) continue;
        if (auto s = CopyAt(src + "/" + n, dst + "/" + n, r); !s) return s;
      }
      // Only after the children: adding entries changes a directory's modification time, and a
      // read-only mode could block adding them.
      return Meta(src, dst, st);
    }

    if (exists) {
      if (S_ISDIR(dst_st.st_mode)) {
        if (auto s = RemoveAll(dst); !s) return s;
      } else if (unlink(dst.c_str()) != 0) {
        return errors::Fail(SysError("remove", dst, errno));
      }
    }
    std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    // Inode numbers are unique only within a device, hence the pair as key. A further name needs
    // no Meta, as it shares the inode of the first copy.
    if (st.st_nlink > 1) {
      if (auto it = links_.find(key); it != links_.end()) {
        if (link(it->second.c_str(), dst.c_str()) != 0) return errors::Fail(SysError("link", dst, errno));
        return {};
      }
    }
    if (S_ISREG(st.st_mode)) {
      int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return errors::Fail(SysError("open", src, errno));
      int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out < 0) {
        // close may change errno, so it is saved first.
        int e = errno;
        close(in);
        return errors::Fail(SysError("create", dst, e));
      }
      auto s = opts_.file_data ? opts_.file_data(in, out, src, st) : CopyFileData(in, out, st.st_size);
      close(in);
      // out is closed in either case, but its error is reported only when the data copy succeeded;
      // otherwise the earlier error wins.
      if (close(out) != 0 && s) return errors::Fail(SysError("close", dst, errno));
      if (!s) return errors::Fail(errors::Errorf("copy {}: {}", src, s.error()));
    } else if (S_ISLNK(st.st_mode)) {
      auto target = ReadLink(src);
      if (!target) return errors::Fail(target.error());
      if (symlink(target->c_str(), dst.c_str()) != 0)
        return errors::Fail(SysError("symlink", dst, errno));
    } else {
      if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !CanMakeDevices()) return {};
      if (mknod(dst.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
        return errors::Fail(SysError("mknod", dst, errno));
    }
    // Recorded only once the entry exists, so later names have something to link to.
    if (st.st_nlink > 1) links_.emplace(key, dst);
    return Meta(src, dst, st);
}

// Each call has its own Copier, so hard links between entries copied by separate calls are not
// kept.
errors::Status CopyEntry(const std::string& src, const std::string& dst, const CopyOptions& opts) {
  return Copier(opts).Copy(src, dst);
}

}  // namespace platform::buildengine::fsutil

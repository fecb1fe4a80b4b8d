// Hard links across a step's upper directory and the layers below it.
//
// A file of a lower layer with several names is copied up when the step changes it through one
// of them; the copy is a new inode, so the other names, still in the lower layer, would keep the
// old file once the step is committed. On a plain file system every name sees the change. The
// overlay records which lower file each copy came from (the kernel's inode index holds the copy
// under the lower file's handle; fuse-overlayfs marks the copy with the path it came from), so at
// commit the names that still show the lower file are linked to the copy in the upper directory.
// Where the overlay keeps no such record (the kernel's, in a user namespace), such files are
// copied into the upper directory as linked sets before the step instead.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/fsutil/xattr.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/snapshot/overlay.h"
#include "platform/fileio/fileio.h"

namespace platform::buildengine::snapshot {

using fsutil::SysError;

namespace {

using InodeKey = std::pair<dev_t, ino_t>;

/// The kernel overlay's record of where a copy came from (a file handle of the lower inode).
constexpr const char* kKernelOrigin = "trusted.overlay.origin";
/// fuse-overlayfs's record: the path the copy had in the lower layers.
constexpr const char* kFuseOrigin = "user.fuseoverlayfs.origin";

/// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

/// The elements of a relative path; nullopt when one is empty, "." or "..".
std::optional<std::vector<std::string>> Elements(std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string e(rel.substr(0, slash));
    if (e.empty() || e == "." || e == "..") return std::nullopt;
    out.push_back(std::move(e));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

/// The directory holding rel below dir, opened through real directories only (a symbolic link
/// on the way is never followed), and rel's last element; a descriptor below 0 when there is no
/// such directory.
std::pair<int, std::string> ParentIn(const std::string& dir, const std::string& rel) {
  auto elems = Elements(rel);
  if (!elems) return {-1, ""};
  int cur = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; cur >= 0 && i + 1 < elems->size(); ++i) {
    int next = openat(cur, (*elems)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(cur);
    cur = next;
  }
  return {cur, elems->back()};
}

/// The lstat of rel below dir, reached through real directories only; nullopt when there is no
/// such entry.
std::optional<struct stat> EntryIn(const std::string& dir, const std::string& rel) {
  auto [fd, name] = ParentIn(dir, rel);
  Fd parent(fd);
  struct stat st;
  if (parent.fd < 0 || fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

/// Whether the regular file at path holds other bytes than rel below dir (reached as EntryIn
/// reaches it); a file that cannot be read counts as holding the same.
bool BytesDifferFromLower(const std::string& path, const std::string& dir, const std::string& rel) {
  auto [pfd, name] = ParentIn(dir, rel);
  Fd parent(pfd);
  if (parent.fd < 0) return false;
  Fd lower(openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Fd copy(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat a, b;
  if (lower.fd < 0 || copy.fd < 0 || fstat(lower.fd, &a) != 0 || fstat(copy.fd, &b) != 0 ||
      !S_ISREG(a.st_mode) || !S_ISREG(b.st_mode))
    return false;
  if (a.st_size != b.st_size) return true;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    ssize_t n = read(lower.fd, x.data(), x.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t got = 0; got < n;) {
      ssize_t m = read(copy.fd, y.data() + got, static_cast<size_t>(n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return true;
      got += m;
    }
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return true;
  }
}

std::optional<std::string> GetXattr(const std::string& path, const char* name) {
  std::string value(256, '\0');
  for (;;) {
    ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
    n = lgetxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return std::nullopt;
    value.resize(static_cast<size_t>(n) + 1);
  }
}

/// Whether an extended attribute belongs to an overlay's own bookkeeping.
bool OverlayPrivate(const std::string& name) {
  return name.starts_with("trusted.overlay.") || name.starts_with("user.overlay.") ||
         name.starts_with("user.fuseoverlayfs.");
}

/// The lower inode a kernel index entry was copied from: its origin record holds a file handle
/// (a header of 21 bytes: version, magic 0xfb, length, flags, handle type, file-system id).
errors::Result<struct stat> KernelOrigin(int mount_fd, const std::string& entry) {
  auto origin = GetXattr(entry, kKernelOrigin);
  if (!origin) return errors::Fail(SysError("read the origin of", entry, errno));
  constexpr size_t kHeader = 21;
  const auto* b = reinterpret_cast<const unsigned char*>(origin->data());
  if (origin->size() <= kHeader || b[1] != 0xfb || b[2] != origin->size())
    return errors::Fail(errors::Errorf("{}: unknown origin record", entry));
  size_t bytes = origin->size() - kHeader;
  std::vector<unsigned char> buf(sizeof(struct file_handle) + bytes);
  auto* fh = reinterpret_cast<struct file_handle*>(buf.data());
  fh->handle_bytes = static_cast<unsigned>(bytes);
  fh->handle_type = b[4];
  std::memcpy(fh->f_handle, b + kHeader, bytes);
  Fd fd(open_by_handle_at(mount_fd, fh, O_PATH | O_CLOEXEC));
  if (fd.fd < 0) return errors::Fail(SysError("open the origin of", entry, errno));
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return errors::Fail(SysError("stat the origin of", entry, errno));
  return st;
}

/// A directory of the upper tree whose times are put back once links are made in it.
struct DirTimes {
  struct timespec atime, mtime;
};

/// Makes the directory path with the owner, mode and extended attributes of a directory whose
/// lstat is st.
errors::Status MakeDirLike(const std::string& path, const struct stat& st,
                           const std::map<std::string, std::string>& xattrs) {
  if (mkdir(path.c_str(), 0700) != 0) return errors::Fail(SysError("mkdir", path, errno));
  if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0 ||
      chmod(path.c_str(), st.st_mode & 07777) != 0)
    return errors::Fail(SysError("set owner and mode of", path, errno));
  return fsutil::SetXattrs(path, xattrs);
}

/// The extended attributes of path that are not an overlay's own.
errors::Result<std::map<std::string, std::string>> OwnXattrs(const std::string& path) {
  auto attrs = fsutil::GetXattrs(path);
  if (!attrs) return errors::Fail(attrs.error());
  std::erase_if(*attrs, [](const auto& a) { return OverlayPrivate(a.first); });
  return attrs;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// The record of a committed snapshot's files with several names: per file its inode number and
/// its names, each ended by a NUL byte, the names ended by an empty one.
constexpr const char* kLinkedRecord = "linked";

std::string EncodeLinked(const std::vector<OverlaySnapshotter::LinkedFile>& files) {
  std::string out;
  for (const auto& f : files) {
    out += std::to_string(f.ino);
    out += '\0';
    for (const auto& n : f.names) {
      out += n;
      out += '\0';
    }
    out += '\0';
  }
  return out;
}

/// The fields of a record of NUL-ended fields; nullopt when the last is not ended.
std::optional<std::vector<std::string>> SplitFields(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    size_t end = data.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    out.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return out;
}

/// Whether rel is a relative path as a walk names it: no "/" at either end, no empty, "." or
/// ".." element (a record naming its entries otherwise is not one this code wrote).
bool Canonical(std::string_view rel) {
  return !rel.starts_with('/') && !rel.ends_with('/') && Elements(rel);
}

std::optional<uint64_t> ParseNumber(const std::string& s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(s);
}

std::optional<std::vector<OverlaySnapshotter::LinkedFile>> DecodeLinked(std::string_view data) {
  auto fields = SplitFields(data);
  if (!fields) return std::nullopt;
  std::vector<OverlaySnapshotter::LinkedFile> out;
  for (size_t i = 0; i < fields->size();) {
    auto ino = ParseNumber((*fields)[i++]);
    if (!ino) return std::nullopt;
    OverlaySnapshotter::LinkedFile f{static_cast<ino_t>(*ino), {}};
    for (; i < fields->size() && !(*fields)[i].empty(); ++i) {
      if (!Canonical((*fields)[i])) return std::nullopt;
      f.names.push_back((*fields)[i]);
    }
    if (i++ == fields->size() || f.names.empty()) return std::nullopt;
    out.push_back(std::move(f));
  }
  return out;
}

/// The record, in an active snapshot's directory, of what was copied into its upper directory
/// before the step: per entry "f" (a linked set) or "d" (a directory made for one), the inode
/// number and change time it had when the step began, and its names (one for a directory),
/// each field ended by a NUL byte and the names by an empty one.
constexpr const char* kCopiedRecord = "copied";

struct CopiedEntry {
  bool dir = false;
  ino_t ino = 0;
  struct timespec ctime {};
  std::vector<std::string> names;
};

std::string EncodeCopied(const std::vector<CopiedEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += fmt::format("{}{}{}{}{}{}{}{}", e.dir ? "d" : "f", '\0', e.ino, '\0', e.ctime.tv_sec,
                       '\0', e.ctime.tv_nsec, '\0');
    for (const auto& n : e.names) {
      out += n;
      out += '\0';
    }
    out += '\0';
  }
  return out;
}

std::optional<std::vector<CopiedEntry>> DecodeCopied(std::string_view data) {
  auto fields = SplitFields(data);
  if (!fields) return std::nullopt;
  std::vector<CopiedEntry> out;
  for (size_t i = 0; i < fields->size();) {
    if (i + 4 > fields->size() || ((*fields)[i] != "d" && (*fields)[i] != "f")) return std::nullopt;
    CopiedEntry e;
    e.dir = (*fields)[i] == "d";
    auto ino = ParseNumber((*fields)[i + 1]), sec = ParseNumber((*fields)[i + 2]),
         nsec = ParseNumber((*fields)[i + 3]);
    if (!ino || !sec || !nsec) return std::nullopt;
    e.ino = static_cast<ino_t>(*ino);
    e.ctime = {static_cast<time_t>(*sec), static_cast<long>(*nsec)};
    for (i += 4; i < fields->size() && !(*fields)[i].empty(); ++i) {
      if (!Canonical((*fields)[i])) return std::nullopt;
      e.names.push_back((*fields)[i]);
    }
    if (i++ == fields->size() || e.names.empty()) return std::nullopt;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

errors::Status OverlaySnapshotter::KeepLowerLinks(const std::string& key,
                                                  const std::string& parent) {
  const std::string upper = Active(key) + "/fs";
  auto lowers = Lowers(parent);
  if (!lowers) return errors::Fail(lowers.error());

  // The step's copies of lower files that had more than one name, by lower inode.
  std::map<InodeKey, std::vector<std::string>> copies;
  std::map<InodeKey, nlink_t> names_of;
  std::map<InodeKey, std::pair<std::string, std::string>>
      lower_file;  // layer, path in it (fuse-overlayfs)
  if (driver_ == OverlayDriver::Kernel) {
    const std::string index = Active(key) + "/work/index";
    struct stat ist;
    if (lstat(index.c_str(), &ist) != 0) return {};  // no copy of a linked file was made
    auto entries = fsutil::ReadDirNames(index);
    if (!entries) return errors::Fail(entries.error());
    if (entries->empty()) return {};
    Fd mount_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mount_fd.fd < 0) return errors::Fail(SysError("open", root_, errno));
    for (const auto& e : *entries) {
      std::string path = index + "/" + e;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) return errors::Fail(SysError("lstat", path, errno));
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;  // whiteouts and directories
      auto lower = KernelOrigin(mount_fd.fd, path);
      if (!lower) return errors::Fail(lower.error());
      if (lower->st_nlink <= 1) continue;
      InodeKey k{lower->st_dev, lower->st_ino};
      copies[k].push_back(path);
      names_of[k] = lower->st_nlink;
    }
  } else {
    auto st = fsutil::Walk(
        upper,
        [&](const std::string& rel, const struct stat& s) -> errors::Result<fsutil::WalkAction> {
          if (S_ISDIR(s.st_mode) || (!S_ISREG(s.st_mode) && !S_ISLNK(s.st_mode)))
            return fsutil::WalkAction::Continue;
          auto origin = GetXattr(upper + "/" + rel, kFuseOrigin);
          if (!origin) return fsutil::WalkAction::Continue;
          while (!origin->empty() && origin->back() == '\0') origin->pop_back();
          for (const auto& l : *lowers) {
            auto lower = EntryIn(l, *origin);
            if (!lower) continue;
            if ((lower->st_mode & S_IFMT) == (s.st_mode & S_IFMT) && lower->st_nlink > 1) {
              InodeKey k{lower->st_dev, lower->st_ino};
              copies[k].push_back(upper + "/" + rel);
              names_of[k] = lower->st_nlink;
              lower_file.try_emplace(k, l, *origin);
            }
            break;  // the topmost layer holding the path is the one the copy came from
          }
          return fsutil::WalkAction::Continue;
        });
    if (!st) return st;
  }
  if (copies.empty()) return {};

  std::map<std::string, DirTimes> touched;  // upper directories to give their times back
  auto remember = [&](const std::string& dir) -> errors::Status {
    if (touched.contains(dir)) return {};
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errors::Fail(SysError("lstat", dir, errno));
    touched[dir] = {st.st_atim, st.st_mtim};
    return {};
  };
  auto dir_of = [](const std::string& p) { return p.substr(0, p.rfind('/')); };

  // fuse-overlayfs shows the names of a file as one while it runs, but may write a copy per
  // name it was written through, each made from the file as it was then: the copy last written
  // to is the file (a copy made without a write keeps the older time), the others become names
  // of it. Within one tick of the file system's clock the copy made later, which has the higher
  // inode number as a rule, is taken. A copy made after a write through another name may carry
  // the written copy's modification time but the lower file's bytes (seen on a loaded machine):
  // of copies with the same modification time, one whose bytes differ from the lower file's goes
  // first.
  std::map<InodeKey, std::string> source;
  for (auto& [k, paths] : copies) {
    std::string newest;
    std::tuple<struct timespec, bool, struct timespec, ino_t> best{};
    auto cmp = [](const struct timespec& a, const struct timespec& b) {
      return a.tv_sec != b.tv_sec ? (a.tv_sec > b.tv_sec ? 1 : -1)
                                  : (a.tv_nsec > b.tv_nsec) - (a.tv_nsec < b.tv_nsec);
    };
    const auto lower = lower_file.find(k);
    for (const auto& p : paths) {
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) return errors::Fail(SysError("lstat", p, errno));
      const bool written = paths.size() > 1 && lower != lower_file.end() && S_ISREG(st.st_mode) &&
                           BytesDifferFromLower(p, lower->second.first, lower->second.second);
      int by_mtime = cmp(st.st_mtim, std::get<0>(best)),
          by_ctime = cmp(st.st_ctim, std::get<2>(best));
      int by_bytes = static_cast<int>(written) - static_cast<int>(std::get<1>(best));
      bool newer = by_mtime != 0   ? by_mtime > 0
                   : by_bytes != 0 ? by_bytes > 0
                   : by_ctime != 0 ? by_ctime > 0
                                   : st.st_ino > std::get<3>(best);
      if (newest.empty() || newer) {
        newest = p;
        best = {st.st_mtim, written, st.st_ctim, st.st_ino};
      }
    }
    for (const auto& p : paths) {
      if (p == newest) continue;
      struct stat a, b;
      if (lstat(p.c_str(), &a) == 0 && lstat(newest.c_str(), &b) == 0 && a.st_ino == b.st_ino)
        continue;
      if (auto st = remember(dir_of(p)); !st) return st;
      std::string tmp = dir_of(p) + "/.relink-" + NewKey();
      if (linkat(AT_FDCWD, newest.c_str(), AT_FDCWD, tmp.c_str(), 0) != 0)
        return errors::Fail(SysError("link", tmp, errno));
      if (rename(tmp.c_str(), p.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return errors::Fail(SysError("rename", tmp, e));
      }
    }
    source[k] = newest;
  }

  // Every name of those lower inodes, with the layer it is in (a file's names are all in one
  // layer: the one that made it).
  std::map<InodeKey, std::vector<std::pair<size_t, std::string>>> names;
  size_t pending = names_of.size();
  for (size_t li = 0; li < lowers->size() && pending > 0; ++li) {
    auto st = fsutil::Walk(
        (*lowers)[li],
        [&](const std::string& rel, const struct stat& s) -> errors::Result<fsutil::WalkAction> {
          if (pending == 0) return fsutil::WalkAction::SkipDir;
          if (S_ISDIR(s.st_mode)) return fsutil::WalkAction::Continue;
          InodeKey k{s.st_dev, s.st_ino};
          auto want = names_of.find(k);
          if (want == names_of.end()) return fsutil::WalkAction::Continue;
          auto& found = names[k];
          found.emplace_back(li, rel);
          if (found.size() == want->second) --pending;
          return fsutil::WalkAction::Continue;
        });
    if (!st) return st;
  }

  // Which of those names the committed tree would still show from the lower layer: decided on
  // the tree itself (the upper directory laid over the parent, read-only), so whiteouts and
  // opaque directories count as the overlay counts them.
  struct NewDir {
    std::string rel;
    struct stat st;
    std::map<std::string, std::string> xattrs;
  };
  std::vector<NewDir> mkdirs;
  std::set<std::string> planned_dirs;
  std::vector<std::pair<std::string, std::string>> links;  // source, upper path
  {
    std::vector<std::string> layers{upper};
    layers.insert(layers.end(), lowers->begin(), lowers->end());
    auto tree = MountedTree::Mount({OverlayMount(layers, "", "")}, root_ + "/tmp");
    if (!tree) return errors::Fail(tree.error());
    for (const auto& [k, list] : names) {
      for (const auto& [li, rel] : list) {
        if (EntryIn(upper, rel)) continue;  // the step's own entry (or whiteout) is there
        bool shadowed = false;
        for (size_t above = 0; above < li && !shadowed; ++above)
          shadowed = EntryIn((*lowers)[above], rel).has_value();
        if (shadowed || !EntryIn(tree->Path(), rel)) continue;
        size_t slash = 0;
        while ((slash = rel.find('/', slash)) != std::string::npos) {
          std::string d = rel.substr(0, slash++);
          if (planned_dirs.contains(d) || EntryIn(upper, d)) continue;
          auto st = EntryIn(tree->Path(), d);
          if (!st || !S_ISDIR(st->st_mode))
            return errors::Fail(errors::Errorf("overlay snapshotter: {} is not a directory", d));
          auto attrs = OwnXattrs(tree->Path() + "/" + d);
          if (!attrs) return errors::Fail(attrs.error());
          mkdirs.push_back({d, *st, std::move(*attrs)});
          planned_dirs.insert(d);
        }
        links.emplace_back(source[k], rel);
      }
    }
  }

  // Directories are made shallow first (the plan lists each before its children).
  for (const auto& d : mkdirs) {
    std::string path = upper + "/" + d.rel;
    if (auto st = remember(dir_of(path)); !st) return st;  // (a new parent is remembered already)
    if (auto st = MakeDirLike(path, d.st, d.xattrs); !st) return st;
    touched[path] = {d.st.st_atim, d.st.st_mtim};
  }
  for (const auto& [src, rel] : links) {
    std::string path = upper + "/" + rel;
    if (auto st = remember(dir_of(path)); !st) return st;
    if (linkat(AT_FDCWD, src.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
      return errors::Fail(SysError("link", path, errno));
  }
  // Deepest first: setting a directory's times does not change its parent's.
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    struct timespec times[2] = {it->second.atime, it->second.mtime};
    if (utimensat(AT_FDCWD, it->first.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return errors::Fail(SysError("set times of", it->first, errno));
  }
  return {};
}

errors::Result<std::shared_ptr<const std::vector<OverlaySnapshotter::LinkedFile>>>
OverlaySnapshotter::LinkedFiles(const std::string& name, const std::string& layer) {
  {
    std::lock_guard lock(linked_mu_);
    if (auto it = linked_.find(layer); it != linked_.end()) return it->second;
  }
  const std::string record = Committed(name) + "/" + kLinkedRecord;
  std::optional<std::vector<LinkedFile>> files;
  if (auto data = fileio::ReadFile(record, fileio::kNoLimit, fileio::FinalLink::kRefuse))
    files = DecodeLinked(*data);
  if (!files) {
    // Not recorded yet (or the record is unreadable): the directory is walked once.
    std::map<ino_t, std::vector<std::string>> by_inode;
    auto st = fsutil::Walk(
        Committed(name) + "/fs",
        [&](const std::string& rel, const struct stat& s) -> errors::Result<fsutil::WalkAction> {
          if ((S_ISREG(s.st_mode) || S_ISLNK(s.st_mode)) && s.st_nlink > 1)
            by_inode[s.st_ino].push_back(rel);
          return fsutil::WalkAction::Continue;
        });
    if (!st) return errors::Fail(st.error());
    files.emplace();
    for (auto& [ino, names] : by_inode)
      if (names.size() > 1) files->push_back({ino, std::move(names)});
    // A record that cannot be written is made again next time.
    (void)fileio::WriteFile(record, EncodeLinked(*files), fileio::FileMode::Exactly(0644));
  }
  auto shared = std::make_shared<const std::vector<LinkedFile>>(std::move(*files));
  std::lock_guard lock(linked_mu_);
  return linked_.emplace(layer, std::move(shared)).first->second;
}

errors::Status OverlaySnapshotter::CopyUpLinkedFiles(const std::string& key,
                                                     const std::vector<std::string>& lowers,
                                                     const std::vector<std::string>& chain) {
  std::vector<std::shared_ptr<const std::vector<LinkedFile>>> layers;
  bool any = false;
  for (size_t i = 0; i < chain.size(); ++i) {
    auto files = LinkedFiles(chain[i], lowers[i]);
    if (!files) return errors::Fail(files.error());
    any = any || !(*files)->empty();
    layers.push_back(std::move(*files));
  }
  if (!any) return {};

  // The parent's tree tells which names of a layer's file are still seen: those that show its
  // inode (a name shadowed, whited out or below a replaced directory shows something else).
  auto tree =
      MountedTree::Mount({lowers.size() == 1 ? snapshot::Mount{"bind", lowers[0], {"rbind", "ro"}}
                                             : OverlayMount(lowers, "", "")},
                         root_ + "/tmp");
  if (!tree) return errors::Fail(tree.error());
  const std::string upper = Active(key) + "/fs";
  struct stat top;
  if (lstat(upper.c_str(), &top) != 0) return errors::Fail(SysError("lstat", upper, errno));

  fsutil::Copier copier;  // the names of one file stay one file
  std::vector<CopiedEntry> made;
  std::map<std::string, struct stat> dirs;  // made in the upper directory, with the lstat they copy
  for (const auto& files : layers) {
    for (const auto& f : *files) {
      std::vector<std::string> shown;
      for (const auto& n : f.names) {
        auto st = EntryIn(tree->Path(), n);
        if (st && !S_ISDIR(st->st_mode) && st->st_ino == f.ino) shown.push_back(n);
      }
      if (shown.size() < 2) continue;  // one name alone is copied up by the overlay as it is
      for (const auto& n : shown) {
        for (size_t slash = n.find('/'); slash != std::string::npos;
             slash = n.find('/', slash + 1)) {
          std::string d = n.substr(0, slash);
          if (dirs.contains(d)) continue;
          auto st = EntryIn(tree->Path(), d);
          if (!st || !S_ISDIR(st->st_mode))
            return errors::Fail(errors::Errorf("{} is not a directory", d));
          auto attrs = OwnXattrs(tree->Path() + "/" + d);
          if (!attrs) return errors::Fail(attrs.error());
          if (auto s = MakeDirLike(upper + "/" + d, *st, *attrs); !s) return s;
          dirs.emplace(d, *st);
          made.push_back({true, 0, {}, {d}});
        }
        if (auto s = copier.Copy(tree->Path() + "/" + n, upper + "/" + n); !s) return s;
      }
      made.push_back({false, 0, {}, std::move(shown)});
    }
  }
  if (made.empty()) return {};

  // Directories get their times deepest first, each after its last entry was made; then what
  // every entry is as the step begins is recorded.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    struct timespec times[2] = {it->second.st_atim, it->second.st_mtim};
    if (utimensat(AT_FDCWD, (upper + "/" + it->first).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return errors::Fail(SysError("set times of", upper + "/" + it->first, errno));
  }
  struct timespec top_times[2] = {top.st_atim, top.st_mtim};
  if (utimensat(AT_FDCWD, upper.c_str(), top_times, AT_SYMLINK_NOFOLLOW) != 0)
    return errors::Fail(SysError("set times of", upper, errno));
  struct timespec newest {};
  for (auto& e : made) {
    struct stat st;
    std::string path = upper + "/" + e.names[0];
    if (lstat(path.c_str(), &st) != 0) return errors::Fail(SysError("lstat", path, errno));
    e.ino = st.st_ino;
    e.ctime = st.st_ctim;
    if (std::tie(e.ctime.tv_sec, e.ctime.tv_nsec) > std::tie(newest.tv_sec, newest.tv_nsec))
      newest = e.ctime;
  }
  // (Not flushed to disk: an active snapshot does not outlive its process.)
  if (auto st = fileio::WriteFile(Active(key) + "/" + kCopiedRecord, EncodeCopied(made),
                                  fileio::FileMode::Exactly(0644), fileio::Sync::kNone);
      !st)
    return st;
  // A change the step makes must show in the change time: it may not fall in the clock tick that
  // stamped the copies, nor, where the file system keeps whole seconds only, in their second.
  if (newest.tv_nsec == 0) newest.tv_nsec = 999999999;
  for (int i = 0; i < 2000; ++i) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (std::tie(now.tv_sec, now.tv_nsec) > std::tie(newest.tv_sec, newest.tv_nsec)) break;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return {};
}

errors::Status OverlaySnapshotter::DropUntouchedCopies(const std::string& key) {
  const std::string record = Active(key) + "/" + kCopiedRecord;
  struct stat rst;
  if (lstat(record.c_str(), &rst) != 0) return {};  // nothing was copied
  auto data = fileio::ReadFile(record, fileio::kNoLimit, fileio::FinalLink::kRefuse);
  if (!data) return errors::Fail(data.error());
  auto entries = DecodeCopied(*data);
  if (!entries) return errors::Fail(errors::Errorf("{}: malformed record", record));
  const std::string upper = Active(key) + "/fs";

  // Decided before anything is removed: an entry is as it was when every name still shows the
  // same inode with the same change time (a write, a change of owner, mode, attributes or times,
  // a further name or one removed, all change it; so does an entry added to or removed from a
  // directory).
  auto same = [&](const CopiedEntry& e) {
    for (const auto& n : e.names) {
      auto st = EntryIn(upper, n);
      if (!st || st->st_ino != e.ino || !SameTime(st->st_ctim, e.ctime) ||
          S_ISDIR(st->st_mode) != e.dir)
        return false;
    }
    return true;
  };
  std::vector<const CopiedEntry*> files, dirs;
  for (const auto& e : *entries)
    if (same(e)) (e.dir ? dirs : files).push_back(&e);
  if (files.empty()) return {};

  auto dir_of = [](const std::string& rel) {
    return rel.find('/') == std::string::npos ? std::string() : rel.substr(0, rel.rfind('/'));
  };
  std::map<std::string, DirTimes>
      touched;  // by path relative to the upper directory ("" for itself)
  auto remember = [&](const std::string& rel) {
    if (touched.contains(rel)) return;
    auto st = rel.empty() ? EntryIn(Active(key), "fs") : EntryIn(upper, rel);
    if (st && S_ISDIR(st->st_mode)) touched[rel] = {st->st_atim, st->st_mtim};
  };
  auto remove = [&](const std::string& rel, int flags) -> errors::Status {
    auto [fd, name] = ParentIn(upper, rel);
    Fd parent(fd);
    if (parent.fd < 0)
      return errors::Fail(SysError("open the directory of", upper + "/" + rel, errno));
    if (unlinkat(parent.fd, name.c_str(), flags) != 0 &&
        !(flags == AT_REMOVEDIR && errno == ENOTEMPTY))
      return errors::Fail(SysError("remove", upper + "/" + rel, errno));
    return {};
  };
  for (const auto* e : files)
    for (const auto& n : e->names) remember(dir_of(n));
  for (const auto* e : dirs) remember(dir_of(e->names[0]));
  for (const auto* e : files)
    for (const auto& n : e->names)
      if (auto st = remove(n, 0); !st) return st;
  // Directories were made parents first; one that still holds what the step kept stays.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (auto st = remove((*it)->names[0], AT_REMOVEDIR); !st) return st;
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    struct timespec times[2] = {it->second.atime, it->second.mtime};
    const std::string rel = it->first.empty() ? "fs" : it->first;
    auto [fd, name] = ParentIn(it->first.empty() ? Active(key) : upper, rel);
    Fd parent(fd);
    if (parent.fd < 0) continue;  // removed with its entries
    if (utimensat(parent.fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      return errors::Fail(SysError("set times of", upper + "/" + it->first, errno));
  }
  return {};
}

}  // namespace platform::buildengine::snapshot

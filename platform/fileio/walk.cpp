#include "platform/fileio/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/gocompat/strconv.h"

namespace platform::fileio {

TreeWalk::~TreeWalk() {
  for (auto& level : levels_)
    if (level.fd >= 0) ::close(level.fd);
}

std::string TreeWalk::PathTo(std::size_t level) const {
  std::string path = levels_[0].name;
  for (std::size_t i = 1; i <= level; ++i) {
    if (!path.ends_with('/')) path += '/';
    path += levels_[i].name;
  }
  return path;
}

std::string TreeWalk::PathOf(const std::string& name) const {
  std::string path = PathTo(levels_.size() - 1);
  if (!path.ends_with('/')) path += '/';
  return path + name;
}

errors::Error TreeWalk::Failure(const char* op, std::size_t level, int err) const {
  return NewPathError(op, PathTo(level), err);
}

errors::Status TreeWalk::ReadEntries(Level& level) {
  const std::size_t index = static_cast<std::size_t>(&level - levels_.data());
  // A descriptor of its own, so that reading moves no offset of the one the hooks use.
  const int fd = ::openat(level.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Failure("open", index, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return errors::Fail(Failure("open", index, err));
  }
  level.entries.clear();
  level.next = 0;
  ++level.reads;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") level.entries.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return errors::Fail(Failure("readdirent", index, err));
  return {};
}

errors::Status TreeWalk::Push(std::string name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return errors::Fail(NewPathError("stat", levels_.empty() ? name : PathOf(name), err));
  }
  // Below the root, a directory something is mounted at (a bind mount of the same file system
  // too) is never walked: whatever the hooks do would be done to the mounted tree. (A device
  // change alone is no mount: a btrfs subvolume has a device of its own.)
  struct statx sx {};
  if (!levels_.empty() && ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    ::close(fd);
    return errors::Fail(NewPathError("open", PathOf(name), EBUSY));
  }
  levels_.push_back(Level{std::move(name), st.st_dev, st.st_ino, fd, {}, 0, 0});
  while (levels_.size() - open_from_ > kMaxOpen) {
    ::close(std::exchange(levels_[open_from_].fd, -1));
    ++open_from_;
  }
  return ReadEntries(levels_.back());
}

errors::Result<int> TreeWalk::Reopen(std::size_t level) {
  // The child is open: every level from open_from_ on is.
  const int fd = ::openat(levels_[level + 1].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Failure("open", level, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != levels_[level].dev || st.st_ino != levels_[level].ino) {
    ::close(fd);
    return errors::Fail(errors::Errorf("{}: moved while it was walked", PathTo(level + 1)));
  }
  levels_[level].fd = fd;
  open_from_ = level;
  return fd;
}

errors::Result<bool> TreeWalk::Run(const std::string& root, const Enter& enter, const Leave& leave, int rereads) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(NewPathError("open", root, errno));
  TreeWalk walk;
  if (auto st = walk.Push(root, fd); !st) return errors::Fail(st.error());
  while (true) {
    const std::size_t top = walk.levels_.size() - 1;
    Level& level = walk.levels_[top];
    if (level.next < level.entries.size()) {
      const std::string name = level.entries[level.next++];
      auto step = enter(walk, level.fd, name);
      if (!step) return errors::Fail(step.error());
      if (*step == Step::kStop) return true;
      if (*step != Step::kDescend) continue;
      const int child = ::openat(level.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return errors::Fail(NewPathError("open", walk.PathOf(name), errno));
      }
      if (auto st = walk.Push(name, child); !st) return errors::Fail(st.error());
      continue;
    }
    if (!level.entries.empty() && level.reads <= rereads) {
      if (auto st = walk.ReadEntries(level); !st) return errors::Fail(st.error());
      continue;
    }
    if (top == 0) return false;
    if (walk.levels_[top - 1].fd < 0) {
      if (auto reopened = walk.Reopen(top - 1); !reopened) return errors::Fail(reopened.error());
    }
    std::string name = std::move(walk.levels_[top].name);
    ::close(walk.levels_[top].fd);
    walk.levels_.pop_back();
    if (leave) {
      if (auto st = leave(walk, walk.levels_.back().fd, name); !st) return errors::Fail(st.error());
    }
  }
}

namespace {

// Entries that appear while a tree goes are taken too, a few times over; entries that vanish
// under the walk (another remover, a fuse server still clearing its files) make it walk again.
constexpr int kRemoveRereads = 4;
constexpr int kWalks = 8;

// One walk that removes everything below the folder path (a link there is not followed).
errors::Result<bool> WalkRemoving(const std::string& path) {
  return TreeWalk::Run(
      path,
      [](const TreeWalk& walk, int dir_fd, const std::string& name) -> errors::Result<TreeWalk::Step> {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return TreeWalk::Step::kNext;
        if (errno != EISDIR) return errors::Fail(NewPathError("unlinkat", walk.PathOf(name), errno));
        // An empty directory goes without being opened, so one that cannot be read goes too.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return TreeWalk::Step::kNext;
        return TreeWalk::Step::kDescend;
      },
      [](const TreeWalk& walk, int dir_fd, const std::string& name) -> errors::Status {
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
        return errors::Fail(NewPathError("unlinkat", walk.PathOf(name), errno));
      },
      kRemoveRereads);
}

}  // namespace

errors::Status RemoveAll(const std::string& given) {
  if (given.empty()) return {};
  // Trailing slashes would make the calls below follow a link at path.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A last element "." or ".." names a directory through the one before it, and no longer
  // resolves once that one is gone: the walk would empty the directory it names and then find
  // nothing left to report. The root is never removed. A NUL byte would end the name the calls
  // below see before the element checked here ("a/..\0x" is "a/.." to them).
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (last == "." || last == ".." || path == "/" || path.find('\0') != std::string::npos)
    return errors::Fail(NewPathError("RemoveAll", given, EINVAL));
  for (int walks = 1;; ++walks) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return errors::Fail(NewPathError("unlinkat", path, errno));
    auto walked = WalkRemoving(path);
    if (!walked) {
      if (IsNotExist(walked.error()) && walks < kWalks) continue;
      return errors::Fail(walked.error());
    }
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY || walks == kWalks) return errors::Fail(NewPathError("unlinkat", path, errno));
  }
}

errors::Status RemoveContents(const std::string& given) {
  std::string dir = given;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.find('\0') != std::string::npos) return errors::Fail(NewPathError("open", given, EINVAL));
  // Said before the walk, which would only find "not a directory" (and refuses a link put
  // there meanwhile all the same).
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errors::Fail(NewPathError("open", given, errno));
  if (S_ISLNK(st.st_mode)) return errors::Fail(errors::Errorf("open {}: {}", gocompat::QuoteIfUnprintable(given), ErrSymlink));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(NewPathError("open", given, ENOTDIR));
  for (int walks = 1;; ++walks) {
    auto walked = WalkRemoving(dir);
    if (walked) return {};
    if (!IsNotExist(walked.error()) || walks == kWalks || ::lstat(dir.c_str(), &st) != 0)
      return errors::Fail(walked.error());
  }
}

namespace {

// Flushes the open file or folder fd; a file system that cannot flush a folder (some refuse)
// keeps it all the same.
errors::Status Flush(int fd, const std::string& path, bool folder) {
  if (::fsync(fd) == 0 || (folder && (errno == EINVAL || errno == EROFS))) return {};
  return errors::Fail(NewPathError("sync", path, errno));
}

errors::Status FlushAt(int dir_fd, const std::string& name, const std::string& path, bool folder) {
  // Without waiting on a FIFO or following a link put there meanwhile.
  const int fd = ::openat(
      dir_fd, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return errors::Fail(NewPathError("open", path, errno));
  auto st = Flush(fd, path, folder);
  ::close(fd);
  return st;
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

errors::Status PublishFolder(const std::string& staged, const std::string& target) {
  auto walked = TreeWalk::Run(
      staged,
      [](const TreeWalk& walk, int dir_fd,
         const std::string& name) -> errors::Result<TreeWalk::Step> {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return errors::Fail(NewPathError("stat", walk.PathOf(name), errno));
        if (S_ISDIR(st.st_mode)) return TreeWalk::Step::kDescend;
        if (S_ISREG(st.st_mode)) {
          if (auto flushed = FlushAt(dir_fd, name, walk.PathOf(name), false); !flushed)
            return errors::Fail(flushed.error());
        }
        return TreeWalk::Step::kNext;
      },
      [](const TreeWalk& walk, int dir_fd, const std::string& name) -> errors::Status {
        return FlushAt(dir_fd, name, walk.PathOf(name), true);
      });
  if (!walked) return errors::Fail(walked.error());
  if (auto flushed = FlushAt(AT_FDCWD, staged, staged, true); !flushed) return flushed;
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return errors::Fail(NewLinkError("rename", staged, target, errno));
  // The new name lasts once the parent is on disk; the folder is in place either way.
  const std::string parent = ParentOf(target);
  (void)FlushAt(AT_FDCWD, parent, parent, true);
  return {};
}

}  // namespace platform::fileio

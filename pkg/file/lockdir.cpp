#include "pkg/file/lockdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/walk.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace pkg::file {

namespace errors = platform::errors;
using platform::fileio::TreeWalk;

namespace {

constexpr int kMakeAttempts = 8;

// Whether path still names the directory open as fd.
bool SameDirectory(const std::string& path, int fd) {
  struct stat by_path {
  }, by_fd{};
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Whether a file system is mounted at the file statx described (a bind mount of the same file
// system too).
bool IsMountRoot(const struct statx& sx) {
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The first mount point at or below dir, dir itself when the tree cannot be walked, or empty.
// A killed run may have left its disk mounted there, and the host's /dev bound into that.
std::string MountInside(const std::string& dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 && IsMountRoot(sx))
    return dir;
  std::string found;
  auto walked = TreeWalk::Run(
      dir,
      [&found](const TreeWalk& walk, int dir_fd,
               const std::string& name) -> errors::Result<TreeWalk::Step> {
        struct statx entry {};
        if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &entry) != 0) {
          if (errno == ENOENT) return TreeWalk::Step::kNext;
          return errors::Fail(NewPathError("statx", walk.PathOf(name), errno));
        }
        if (!S_ISDIR(entry.stx_mode)) return TreeWalk::Step::kNext;
        if (IsMountRoot(entry)) {
          found = walk.PathOf(name);
          return TreeWalk::Step::kStop;
        }
        return TreeWalk::Step::kDescend;
      });
  return walked ? found : dir;
}

}  // namespace

errors::Result<LockedDir> LockedDir::Make(const std::string& parent, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = Join(parent, prefix + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) return errors::Fail(NewPathError("mkdirtemp", tmpl, errno));
    const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && attempt + 1 < kMakeAttempts) continue;
      (void)::rmdir(tmpl.c_str());
      return errors::Fail(NewPathError("open", tmpl, err));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // Held: another run's clear-up is removing it. Not lockable at all: ours to take back.
      const bool ours = err != EWOULDBLOCK && SameDirectory(tmpl, fd);
      ::close(fd);
      if (ours) (void)::rmdir(tmpl.c_str());
      if (err == EWOULDBLOCK && attempt + 1 < kMakeAttempts) continue;
      return errors::Fail(NewPathError("flock", tmpl, err));
    }
    // Another run's clear-up may have taken it before the lock: then it is gone or another.
    if (SameDirectory(tmpl, fd)) return LockedDir(std::move(tmpl), fd);
    ::close(fd);
    if (attempt + 1 >= kMakeAttempts) return errors::Fail(NewPathError("mkdirtemp", tmpl, EAGAIN));
  }
}

LockedDir::LockedDir(LockedDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockedDir& LockedDir::operator=(LockedDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedDir::~LockedDir() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Which of a parent's directories a clear-up takes, by name.
enum class Take { kNone, kAny, kEmpty };

// Whether the directory open as fd holds no entry; false when it cannot be read.
bool HoldsNothing(int fd) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    if (own >= 0) ::close(own);
    return false;
  }
  errno = 0;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  if (errno != 0) empty = false;
  ::closedir(d);
  return empty;
}

// Removes the directories of parent that take accepts, that belong to this user and whose lock
// no process holds (those taken only when empty, only then).
void RemoveUnlocked(const std::string& parent, const std::function<Take(std::string_view)>& take,
                    const LeftoverReport& report) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, Take>> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (const Take t = take(name); t != Take::kNone) names.emplace_back(name, t);
  }
  ::closedir(d);
  for (const auto& [name, t] : names) {
    const std::string path = Join(parent, name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a link, a file, or gone
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // The lock is held while removing, so that the run that made it, should it be starting
    // right now, sees its directory gone and makes another.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameDirectory(path, fd) &&
        (t == Take::kAny || HoldsNothing(fd))) {
      // Never through a mount: that would empty whatever is mounted there.
      if (const std::string mount = MountInside(path); !mount.empty()) {
        if (report)
          report(path, errors::Fail(errors::Errorf("{} holds a mount point or cannot be walked: {}",
                                                   platform::gocompat::QuoteIfUnprintable(path), mount)));
      } else {
        auto removed = RemoveAll(path);
        if (report) report(path, removed);
      }
    }
    ::close(fd);
  }
}

// The name of target's staging directories in parent before their six random characters, "." +
// name + infix, with the name cut where the whole would not fit parent's file system.
std::string StagingPrefix(const std::string& parent, const std::string& name,
                          const std::string& infix) {
  return "." + platform::fileio::FittingName(parent, name, 1 + infix.size() + 6) + infix;
}

}  // namespace

void RemoveUnlockedDirs(const std::string& parent, const std::string& prefix,
                        const LeftoverReport& report) {
  RemoveUnlocked(
      parent,
      [&prefix](std::string_view name) {
        return name.starts_with(prefix) && name.size() == prefix.size() + 6 ? Take::kAny
                                                                            : Take::kNone;
      },
      report);
}

void StagedFolder::RemoveLeftovers(const std::string& spelt, const std::string& infix,
                                   const LeftoverReport& report) {
  const std::string target = Clean(spelt);
  const std::string name = Base(target), parent = Dir(target);
  if (name == "." || name == ".." || name == "/") return;
  const std::string own = StagingPrefix(parent, name, infix);
  RemoveUnlocked(
      parent,
      [&](std::string_view entry) {
        if (entry.starts_with(own) && entry.size() == own.size() + 6) return Take::kAny;
        // ".<another target><infix>XXXXXX": that run put its folder in place, or never made it.
        const bool staging = entry.size() > 1 + infix.size() + 6 && entry.front() == '.' &&
                             entry.substr(entry.size() - 6 - infix.size(), infix.size()) == infix;
        return staging ? Take::kEmpty : Take::kNone;
      },
      report);
}

errors::Result<StagedFolder> StagedFolder::Make(const std::string& spelt, const std::string& infix,
                                                const LeftoverReport& report) {
  // "out/node/" and "out/node/." are out/node, staged beside it in out, never inside it.
  const std::string target = Clean(spelt);
  const std::string name = Base(target), parent = Dir(target);
  if (name == "." || name == ".." || name == "/")
    return errors::Fail(NewPathError("mkdirtemp", spelt, EINVAL));
  const std::string prefix = StagingPrefix(parent, name, infix);
  RemoveLeftovers(target, infix, report);
  auto staging = LockedDir::Make(parent, prefix);
  if (!staging) return errors::Fail(staging.error());
  const std::string path = Join(staging->path(), name);
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    (void)RemoveAll(staging->path());
    return errors::Fail(NewPathError("mkdir", path, err));
  }
  return StagedFolder(std::move(*staging), path, target);
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : staging_(std::move(other.staging_)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)) {
  other.staging_.reset();
}

StagedFolder& StagedFolder::operator=(StagedFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    staging_ = std::move(other.staging_);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    other.staging_.reset();
  }
  return *this;
}

StagedFolder::~StagedFolder() { Remove(); }

void StagedFolder::Remove() {
  if (!staging_) return;
  // Still locked while it goes: a run starting now leaves it alone.
  if (auto st = RemoveAll(staging_->path()); !st)
    platform::slog::Warn("could not remove a staging folder", "dir", staging_->path(), "error",
                         st.error().Message());
  staging_.reset();
}

errors::Status StagedFolder::Publish() {
  if (!staging_) return errors::Fail(NewPathError("rename", path_, ENOENT));
  if (auto st = platform::fileio::PublishFolder(path_, target_); !st) return st;
  Remove();
  return {};
}

}  // namespace pkg::file

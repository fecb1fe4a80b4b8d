#include "platform/buildengine/snapshot/stale.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/buildengine/fsutil/path.h"
#include "platform/fileio/fileio.h"

namespace platform::buildengine::snapshot {

namespace {

/// Whether fd is still the file at path: a directory cleared while its lock was awaited has a
/// new lock file, and a lock on the old one keeps nobody out.
bool IsFileAt(int fd, const std::string& path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

errors::Result<DirHold> DirHold::Take(const std::string& root, const std::function<errors::Status()>& clean) {
  std::string path = root + "/" + kLockFile;
  for (int attempt = 0;; ++attempt) {
    auto lock = filelock::FileLock::Open(path, 0600);
    if (!lock) return errors::Fail(lock.error());
    const int fd = lock->fd();
    DirHold hold(std::move(*lock));
    const bool exclusive = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!exclusive && flock(fd, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", path, errno));
    if (!IsFileAt(fd, path)) {
      if (attempt < 100) continue;
      return errors::Fail(errors::Errorf("lock {}: the file keeps being replaced", path));
    }
    if (exclusive) {
      if (auto st = clean(); !st) return errors::Fail(st.error());
      // Converts the exclusive lock into a shared one.
      if (flock(fd, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", path, errno));
    }
    return hold;
  }
}

errors::Result<bool> WhileUnheld(const std::string& root, const std::function<errors::Status()>& fn) {
  std::string path = root + "/" + kLockFile;
  struct stat at {};
  if (::stat(root.c_str(), &at) != 0 ? errno == ENOENT || errno == ENOTDIR : !S_ISDIR(at.st_mode)) {
    if (auto st = fn(); !st) return errors::Fail(st.error());
    return true;
  }
  auto lock = filelock::FileLock::Open(path, 0600);  // closing it releases the lock
  if (!lock) return errors::Fail(lock.error());
  if (flock(lock->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return errors::Fail(fsutil::SysError("lock", path, errno));
  }
  if (auto st = fn(); !st) return errors::Fail(st.error());
  return true;
}

errors::Result<bool> DirHold::Exclusively(const std::function<errors::Status()>& fn) {
  // Converting a lock is not atomic: a failed conversion may have dropped the shared lock too.
  const int fd = lock_.fd();
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (flock(fd, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", "state directory", errno));
    if (e == EWOULDBLOCK) return false;
    return errors::Fail(fsutil::SysError("lock", "state directory", e));
  }
  auto st = fn();
  if (flock(fd, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", "state directory", errno));
  if (!st) return errors::Fail(st.error());
  return true;
}

bool Held(const std::string& root) {
  std::string path = root + "/" + kLockFile;
  // Nothing there, or nothing a process could hold (a link, a FIFO): held by none.
  auto fd = fileio::OpenRegular(path, O_RDONLY, 0);
  if (!fd) return false;
  bool held = flock(*fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(*fd);  // releases the probe's own lock
  return held;
}

}  // namespace platform::buildengine::snapshot

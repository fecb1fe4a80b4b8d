#include "platform/buildengine/snapshot/stale.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/buildengine/fsutil/path.h"

namespace platform::buildengine::snapshot {

errors::Result<DirHold> DirHold::Take(const std::string& root, const std::function<errors::Status()>& clean) {
  std::string path = root + "/lock";
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(fsutil::SysError("open", path, errno));
  DirHold hold(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (auto st = clean(); !st) return errors::Fail(st.error());
  }
  // Converts the exclusive lock, if taken, into a shared one.
  if (flock(fd, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", path, errno));
  return hold;
}

errors::Result<bool> DirHold::Exclusively(const std::function<errors::Status()>& fn) {
  // Converting a lock is not atomic: a failed conversion may have dropped the shared lock too.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (flock(fd_, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", "state directory", errno));
    if (e == EWOULDBLOCK) return false;
    return errors::Fail(fsutil::SysError("lock", "state directory", e));
  }
  auto st = fn();
  if (flock(fd_, LOCK_SH) != 0) return errors::Fail(fsutil::SysError("lock", "state directory", errno));
  if (!st) return errors::Fail(st.error());
  return true;
}

bool Held(const std::string& root) {
  std::string path = root + "/lock";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // releases the probe's own lock
  return held;
}

DirHold::~DirHold() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform::buildengine::snapshot

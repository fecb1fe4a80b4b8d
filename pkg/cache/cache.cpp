#include "pkg/cache/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "pkg/errortypes/errortypes.h"
#include "platform/fileio/oserror.h"
#include "platform/fileio/walk.h"
#include "platform/filelock/filelock.h"

namespace pkg::cache {

namespace errors = platform::errors;

namespace {

struct WorkLock {
  std::mutex mu;
  std::optional<platform::filelock::FileLock> held;
  dev_t dev = 0;  // of the working directory it locks
  ino_t ino = 0;
};

WorkLock& Work() {
  static WorkLock* w = new WorkLock;  // held until the process ends
  return *w;
}

errors::Error LockError(const errors::Error& cause) {
  return errors::Errorf("error locking the working directory: {}", cause);
}

std::string WorkingDirectoryName() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

}  // namespace

errors::Status LockWorkFolder() {
  struct stat here {};
  if (::stat(".", &here) != 0)
    return errors::Fail(LockError(platform::fileio::NewPathError("stat", ".", errno)));
  auto& w = Work();
  std::lock_guard<std::mutex> lk(w.mu);
  if (w.held && w.dev == here.st_dev && w.ino == here.st_ino) return {};
  // A lock file removed and made again between the opening and the lock is another file: the
  // lock is taken on the one the name holds.
  for (int attempt = 0;; ++attempt) {
    auto lock = platform::filelock::FileLock::OpenHandedOn(kWorkLockHandOnEnv, kWorkLock, 0644);
    if (!lock) return errors::Fail(LockError(lock.error()));
    auto taken = lock->TryLock();
    if (!taken) return errors::Fail(LockError(taken.error()));
    if (!*taken) return errors::Fail(pkg::errortypes::FolderInUse(WorkingDirectoryName()));
    if (!lock->Names(kWorkLock) && attempt < 3) continue;
    lock->HandOnAtExec(kWorkLockHandOnEnv);
    w.held = std::move(*lock);
    w.dev = here.st_dev;
    w.ino = here.st_ino;
    return {};
  }
}

platform::errors::Status Clear() { return platform::fileio::RemoveContents(kFolder); }

}  // namespace pkg::cache

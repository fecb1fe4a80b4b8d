#include "pkg/cache/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/errortypes/errortypes.h"
#include "platform/fileio/fileio.h"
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

// The holder's log, recorded in the lock file as one line of a fixed width (a record written
// over another of the same width never shows a mix of the two to a reader) with the process that
// wrote it, by its id and start time: a record is the holder's only while that process lives,
// never that of a bake that ended and left it behind. An empty file (a holder without a log, or
// one that has not written it yet) reads as none.
constexpr char kLogRecordFormat[] = "log %020ju %020ju %010ju %020ju\n";
constexpr size_t kLogRecordSize = 4 + 20 + 1 + 20 + 1 + 10 + 1 + 20 + 1;

// When the process started, in clock ticks after the boot (the 22nd field of its stat file, after
// its name, which may hold any character but ends at the last parenthesis).
std::optional<uintmax_t> StartTime(pid_t pid) {
  auto stat = platform::fileio::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  const size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const char* at = stat->c_str() + name_end + 1;
  // Fields 3 to 21 come before it.
  for (int field = 3; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (!*at) return std::nullopt;
    if (field == 22) {
      uintmax_t ticks = 0;
      if (std::sscanf(at, "%ju", &ticks) != 1) return std::nullopt;
      return ticks;
    }
    while (*at && *at != ' ') ++at;
  }
  return std::nullopt;
}

// Written through a descriptor of its own on the locked file (the lock's own is read-only): the
// record is the lock holder's; a failure leaves a bake without it, never without its lock.
void RecordLog(int lock_fd, const std::optional<FileID>& log) {
  const std::string on = "/proc/self/fd/" + std::to_string(lock_fd);
  const int fd = ::open(on.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  const auto started = StartTime(::getpid());
  char line[128] = "";
  const bool record = log && started;
  if (record)
    std::snprintf(line, sizeof line, kLogRecordFormat, static_cast<uintmax_t>(log->dev),
                  static_cast<uintmax_t>(log->ino), static_cast<uintmax_t>(::getpid()), *started);
  const size_t size = record ? kLogRecordSize : 0;
  if (size == 0 || ::pwrite(fd, line, size, 0) == static_cast<ssize_t>(size))
    (void)::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
}

}  // namespace

std::optional<FileID> HolderLog() {
  auto text = platform::fileio::ReadFile(kWorkLock, 4096, platform::fileio::FinalLink::kRefuse);
  if (!text) return std::nullopt;
  uintmax_t dev = 0, ino = 0, pid = 0, started = 0;
  if (std::sscanf(text->c_str(), "log %ju %ju %ju %ju", &dev, &ino, &pid, &started) != 4 ||
      pid == 0 || pid > INT32_MAX || StartTime(static_cast<pid_t>(pid)) != started)
    return std::nullopt;
  return FileID{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
}

errors::Status LockWorkFolder(std::optional<FileID> log) {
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
    RecordLog(lock->fd(), log);
    lock->HandOnAtExec(kWorkLockHandOnEnv);
    // The directory given back keeps no record of a log this process no longer holds it for.
    if (w.held) RecordLog(w.held->fd(), std::nullopt);
    w.held = std::move(*lock);
    w.dev = here.st_dev;
    w.ino = here.st_ino;
    return {};
  }
}

platform::errors::Status Clear() { return platform::fileio::RemoveContents(kFolder); }

}  // namespace pkg::cache

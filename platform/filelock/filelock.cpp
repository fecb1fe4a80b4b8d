#include "platform/filelock/filelock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/gocompat/strconv.h"

namespace platform::filelock {

const errors::Error ErrTimeout = errors::New("timeout waiting for lock");

namespace {

errors::Error SysError(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, gocompat::QuoteIfUnprintable(path), std::strerror(err)));
}

// What the caller and the waiter share; whoever finishes last frees it.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool given_up = false;
  int err = 0;
  int fd = -1;
};

// The descriptors of the locks this process hands on at its exec, with their variables.
struct HandOns {
  std::mutex mu;
  std::map<int, std::string> env_by_fd;
};

HandOns& HandedOn() {
  static HandOns* h = new HandOns;  // used by locks destroyed at exit
  return *h;
}

void ForgetHandOn(int fd) {
  auto& h = HandedOn();
  std::lock_guard<std::mutex> lk(h.mu);
  h.env_by_fd.erase(fd);
}

// Refuses what stands at path unless it is a file of the wanted kind: a link planted there,
// never followed, or another kind of node.
errors::Error Refused(const std::string& path, int open_errno, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return errors::Errorf("open {}: {}", gocompat::QuoteIfUnprintable(path), fileio::ErrSymlink);
    if (folder && !S_ISDIR(st.st_mode)) return fileio::NewPathError("open", path, ENOTDIR);
    if (!folder && !S_ISREG(st.st_mode))
      return errors::Errorf("open {}: {}", gocompat::QuoteIfUnprintable(path), fileio::ErrNotRegularFile);
  }
  return SysError("open", path, open_errno);
}

bool SameFile(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_path{};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

errors::Result<FileLock> FileLock::Open(const std::string& path, unsigned mode) {
  // Non-blocking: opening a FIFO for reading would wait for a writer. The type is checked next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  mode);
  if (fd < 0) {
    const int err = errno;
    return errors::Fail(err == ELOOP || err == ENXIO ? Refused(path, err, false)
                                                     : SysError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail(errors::Errorf("open {}: {}", gocompat::QuoteIfUnprintable(path), fileio::ErrNotRegularFile));
  }
  return FileLock(path, fd);
}

errors::Result<FileLock> FileLock::OpenHandedOn(std::string_view env_name, const std::string& path,
                                                unsigned mode) {
  const std::string name(env_name);
  const char* value = std::getenv(name.c_str());
  int fd = -1;
  if (value && *value) {
    const std::string_view text = value;
    int parsed = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Only a descriptor open on this very lock file: a stale or foreign number is no lock.
    if (ec == std::errc() && end == text.data() + text.size() && parsed > 2 &&
        SameFile(parsed, path)) {
      struct stat st {};
      if (::fstat(parsed, &st) == 0 && S_ISREG(st.st_mode)) fd = parsed;
    }
  }
  ::unsetenv(name.c_str());
  if (fd < 0) return Open(path, mode);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return FileLock(path, fd);
}

errors::Result<FileLock> FileLock::OpenFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return errors::Fail(err == ELOOP || err == ENOTDIR ? Refused(path, err, true)
                                                       : SysError("open", path, err));
  }
  return FileLock(path, fd);
}

FileLock::FileLock(FileLock&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), locked_(o.locked_), handed_on_(o.handed_on_) {
  o.fd_ = -1;
  o.locked_ = false;
  o.handed_on_ = false;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Close();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    locked_ = o.locked_;
    handed_on_ = o.handed_on_;
    o.fd_ = -1;
    o.locked_ = false;
    o.handed_on_ = false;
  }
  return *this;
}

FileLock::~FileLock() { Close(); }

void FileLock::Close() {
  if (fd_ < 0) return;
  // The registry is touched only by locks handed on: every start closes a lock of its own.
  if (handed_on_) ForgetHandOn(fd_);
  ::close(fd_);
  fd_ = -1;
  locked_ = false;
  handed_on_ = false;
}

errors::Status FileLock::LockWithTimeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return errors::Fail(errors::New("lock file is closed"));
  // Mostly nobody else holds the lock: take it at once, without starting a waiter.
  auto taken = TryLock();
  if (!taken) return errors::Fail(taken.error());
  if (*taken) return {};
  auto state = std::make_shared<WaitState>();
  state->fd = fd_;
  std::thread([state] {
    int rc;
    do {
      rc = ::flock(state->fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    std::lock_guard<std::mutex> lk(state->mu);
    if (state->given_up) {
      // Nobody waits for this lock any more: closing the file releases it.
      ::close(state->fd);
      return;
    }
    state->done = true;
    state->err = err;
    state->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lk(state->mu);
  if (!state->cv.wait_for(lk, timeout, [&] { return state->done; })) {
    state->given_up = true;
    if (handed_on_) ForgetHandOn(fd_);
    handed_on_ = false;
    fd_ = -1;  // the waiter owns the descriptor now
    return errors::Fail(ErrTimeout);
  }
  if (state->err != 0) return errors::Fail(SysError("lock", path_, state->err));
  locked_ = true;
  return {};
}

errors::Result<bool> FileLock::TryLock() {
  if (fd_ < 0) return errors::Fail(errors::New("lock file is closed"));
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    locked_ = true;
    return true;
  }
  if (errno == EWOULDBLOCK) return false;
  return errors::Fail(SysError("lock", path_, errno));
}

errors::Status FileLock::Unlock() {
  if (fd_ < 0 || !locked_) return {};
  if (::flock(fd_, LOCK_UN) != 0) return errors::Fail(SysError("unlock", path_, errno));
  locked_ = false;
  return {};
}

bool FileLock::Names(const std::string& path) const { return fd_ >= 0 && SameFile(fd_, path); }

void FileLock::HandOnAtExec(std::string env_name) {
  if (fd_ < 0) return;
  auto& h = HandedOn();
  std::lock_guard<std::mutex> lk(h.mu);
  h.env_by_fd[fd_] = std::move(env_name);
  handed_on_ = true;
}

std::vector<std::string> ExecHandOver() {
  auto& h = HandedOn();
  std::lock_guard<std::mutex> lk(h.mu);
  std::vector<std::string> env;
  for (const auto& [fd, name] : h.env_by_fd) {
    if (::fcntl(fd, F_SETFD, 0) != 0) continue;
    env.push_back(fmt::format("{}={}", name, fd));
  }
  return env;
}

}  // namespace platform::filelock

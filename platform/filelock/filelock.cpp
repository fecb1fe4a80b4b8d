#include "platform/filelock/filelock.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace platform::filelock {

const errors::Error ErrTimeout = errors::New("timeout waiting for lock");

namespace {

errors::Error SysError(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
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

}  // namespace

errors::Result<FileLock> FileLock::Open(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail(SysError("open", path, errno));
  return FileLock(path, fd);
}

FileLock::FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), locked_(o.locked_) {
  o.fd_ = -1;
  o.locked_ = false;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    locked_ = o.locked_;
    o.fd_ = -1;
    o.locked_ = false;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Status FileLock::LockWithTimeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return errors::Fail(errors::New("lock file is closed"));
  // Mostly nobody else holds the lock: take it at once, without starting a waiter.
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    locked_ = true;
    return {};
  }
  if (errno != EWOULDBLOCK) return errors::Fail(SysError("lock", path_, errno));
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
    fd_ = -1;  // the waiter owns the descriptor now
    return errors::Fail(ErrTimeout);
  }
  if (state->err != 0) return errors::Fail(SysError("lock", path_, state->err));
  locked_ = true;
  return {};
}

errors::Status FileLock::Unlock() {
  if (fd_ < 0 || !locked_) return {};
  if (::flock(fd_, LOCK_UN) != 0) return errors::Fail(SysError("unlock", path_, errno));
  locked_ = false;
  return {};
}

}  // namespace platform::filelock

#include "tools/vmdkconvert/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"

namespace tools::vmdkconvert {

namespace errors = platform::errors;

namespace {

// The hidden output a signal handler removes: one per process at a time.
char g_partial[PATH_MAX + 1];
std::atomic<bool> g_armed{false};
std::atomic<bool> g_slot_taken{false};

extern "C" void RemovePartialAndDie(int sig) {
  if (g_armed.load()) ::unlink(g_partial);
  // The handler was reset to the default on entry; the signal is blocked until we return, and
  // then ends the process as it would have without us.
  ::raise(sig);
}

std::string ErrorText(int code) { return std::strerror(code); }

// Takes the signal slot for path; false when it is in use or the path does not fit.
bool Arm(const std::string& path) {
  if (path.size() > PATH_MAX || g_slot_taken.exchange(true)) return false;
  std::memcpy(g_partial, path.c_str(), path.size() + 1);
  g_armed.store(true);
  return true;
}

void Disarm() {
  g_armed.store(false);
  g_slot_taken.store(false);
}

errors::Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Errorf("sync {}: {}", platform::gocompat::QuoteIfUnprintable(dir), ErrorText(errno)));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0 && code != EINVAL) {
    return errors::Fail(errors::Errorf("sync {}: {}", platform::gocompat::QuoteIfUnprintable(dir), ErrorText(code)));
  }
  return {};
}

}  // namespace

void RemovePartialOutputOnSignals() {
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
        SIGVTALRM, SIGPROF, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RemovePartialAndDie;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

OutputFile::OutputFile(std::string dst, std::string dir, int fd, std::string temporary, bool armed)
    : dst_(std::move(dst)),
      dir_(std::move(dir)),
      fd_(fd),
      temporary_(std::move(temporary)),
      armed_(armed) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : dst_(std::move(other.dst_)),
      dir_(std::move(other.dir_)),
      fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      armed_(std::exchange(other.armed_, false)) {
  other.temporary_.clear();
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  if (armed_) Disarm();
  armed_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

errors::Result<OutputFile> OutputFile::Create(const std::string& dst) {
  std::filesystem::path target(dst);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";

  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return OutputFile(dst, dir, fd, "", false);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errors::Fail(errors::Errorf("create {}: {}", platform::gocompat::QuoteIfUnprintable(dst), ErrorText(errno)));
  }

  // No unnamed files here: a hidden name beside the target, which only this process uses.
  const std::string name = target.filename().string();
  for (int attempt = 0;; ++attempt) {
    // A long name gives up its end, so that the hidden name fits wherever the target's fits.
    const std::string tail = fmt::format(".{}.{}.tmp", ::getpid(), attempt);
    std::string tmp = (std::filesystem::path(dir) /
                       ("." + platform::fileio::FittingName(dir, name, 1 + tail.size()) + tail))
                          .string();
    // Armed before it exists, so no signal can come between its creation and its registration.
    bool armed = Arm(tmp);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Unarmed (another output of this process holds the slot), it is still removed on failure.
    if (fd >= 0) return OutputFile(dst, dir, fd, tmp, armed);
    int code = errno;
    if (armed) Disarm();
    if (code != EEXIST || attempt >= 100) {
      return errors::Fail(errors::Errorf("create {}: {}", platform::gocompat::QuoteIfUnprintable(dst), ErrorText(code)));
    }
  }
}

errors::Status OutputFile::Publish() {
  if (::fdatasync(fd_) != 0)
    return errors::Fail(errors::Errorf("sync {}: {}", platform::gocompat::QuoteIfUnprintable(dst_), ErrorText(errno)));

  if (temporary_.empty()) {
    std::string self = fmt::format("/proc/self/fd/{}", fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, dst_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int code = errno;
      if (code == EEXIST) return errors::Fail(errors::Errorf("{} already exists", platform::gocompat::QuoteIfUnprintable(dst_)));
      // Without /proc the descriptor itself can be linked, given the privilege.
      if (::linkat(fd_, "", AT_FDCWD, dst_.c_str(), AT_EMPTY_PATH) != 0) {
        if (errno == EEXIST) return errors::Fail(errors::Errorf("{} already exists", platform::gocompat::QuoteIfUnprintable(dst_)));
        return errors::Fail(errors::Errorf("create {}: {}", platform::gocompat::QuoteIfUnprintable(dst_), ErrorText(code)));
      }
    }
  } else {
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, dst_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return errors::Fail(errors::Errorf("{} already exists", platform::gocompat::QuoteIfUnprintable(dst_)));
      if (errno != EINVAL && errno != ENOSYS) {
        return errors::Fail(errors::Errorf("rename to {}: {}", platform::gocompat::QuoteIfUnprintable(dst_), ErrorText(errno)));
      }
      // The file system cannot rename without replacing: a hard link refuses an existing name.
      if (::link(temporary_.c_str(), dst_.c_str()) != 0) {
        if (errno == EEXIST) return errors::Fail(errors::Errorf("{} already exists", platform::gocompat::QuoteIfUnprintable(dst_)));
        return errors::Fail(errors::Errorf("rename to {}: {}", platform::gocompat::QuoteIfUnprintable(dst_), ErrorText(errno)));
      }
      ::unlink(temporary_.c_str());
    }
    temporary_.clear();
    if (armed_) Disarm();
    armed_ = false;
  }

  int rc = ::close(fd_);
  int code = errno;
  fd_ = -1;
  errors::Status st;
  if (rc != 0) {
    st = errors::Fail(errors::Errorf("write {}: {}", platform::gocompat::QuoteIfUnprintable(dst_), ErrorText(code)));
  } else {
    st = SyncDirectory(dir_);
  }
  // A target whose name may not survive a crash is not left for a later run to trust.
  if (!st) ::unlink(dst_.c_str());
  return st;
}

}  // namespace tools::vmdkconvert

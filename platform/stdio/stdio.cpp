#include "platform/stdio/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace platform::stdio {

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null < 0 || null == fd) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

Outcome SideOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (lost_) return Outcome::kQuiet;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lost_ = name_ + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
      return Outcome::kLost;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Outcome::kWritten;
}

std::optional<std::string> SideOutput::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

SideOutput& SideOutput::StandardOutput() {
  static SideOutput* out = new SideOutput(STDOUT_FILENO, "standard output");
  return *out;
}

SideOutput& SideOutput::StandardError() {
  static SideOutput* err = new SideOutput(STDERR_FILENO, "standard error");
  return *err;
}

bool Print(std::FILE* f, std::string_view data) {
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fflush(f) == 0 && written;
}

namespace {

// Why standard output took nothing more, asked of the descriptor itself: the C library forgets
// the error of a write that failed inside the program's printing (it keeps only that one did).
// Nothing when it cannot tell.
std::optional<std::string> WhyOutputFails() {
  errno = 0;
  if (::write(STDOUT_FILENO, "", 0) < 0) return std::strerror(errno);  // a full disk, a hung-up terminal
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) return std::strerror(EPIPE);  // a pipe's reader gone
  return std::nullopt;
}

// Flushes both streams; the reason standard output lost data, if it did.
std::optional<std::string> Flush() {
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  std::optional<std::string> why;
  if (flush_failed && errno) why = std::strerror(errno);
  std::cout.flush();
  if (!flush_failed && std::cout && !std::ferror(stdout)) return std::nullopt;
  if (!why) why = WhyOutputFails();
  return why.value_or("a write failed");
}

}  // namespace

errors::Status FinishStandardOutput() {
  if (auto why = Flush()) return errors::Fail(errors::Errorf("error writing to standard output: {}", *why));
  return {};
}

std::optional<std::string> FlushSideStandardOutput() {
  auto why = Flush();
  if (!why) return std::nullopt;
  // What did not get out is dropped with the error: flushed again at the end, it would fail again.
  std::cout.clear();
  __fpurge(stdout);
  std::clearerr(stdout);
  return "standard output: " + *why;
}

}  // namespace platform::stdio

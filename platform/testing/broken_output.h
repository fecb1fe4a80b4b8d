#pragma once
// A program run with its standard output going nowhere, in the ways a user's can: a full disk,
// a reader that went away while SIGPIPE is ignored (a supervisor that ignores it), the same with
// SIGPIPE at its default action, or closed. What the program then says on standard error, and how
// it ended. And an output whose reader stays but takes nothing (StalledPipe).
//
//   for (const auto& b : platform::testing::kBrokenOutputs)
//     auto ended = platform::testing::RunWithBrokenOutput(b.how, {program, "get"}, env, dir);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

enum class BrokenOutput {
  kFullDisk,         ///< /dev/full
  kReaderGone,       ///< a pipe whose reader has closed it, SIGPIPE ignored
  kReaderGoneKills,  ///< the same, SIGPIPE at its default action
  kClosed,           ///< no descriptor 1 at all
};

/// The ways that fail with an error rather than a signal, and the error's text.
struct BrokenOutputCase {
  const char* name;
  BrokenOutput how;
  const char* why;
};
inline constexpr BrokenOutputCase kBrokenOutputs[] = {
    {"a full disk", BrokenOutput::kFullDisk, "No space left on device"},
    {"a reader gone while SIGPIPE is ignored", BrokenOutput::kReaderGone, "Broken pipe"},
};

struct BrokenOutputRun {
  int status = -1;  ///< exit status, or -1 when a signal ended it
  int signal = 0;   ///< the signal that ended it
  std::string err;  ///< what it wrote to standard error
};

/// Runs argv[0] (a path) with argv and env in dir, standard output broken as `how` says,
/// standard input from /dev/null, standard error captured.
inline BrokenOutputRun RunWithBrokenOutput(BrokenOutput how, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env,
                                           const std::string& dir) {
  BrokenOutputRun r;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int err[2], out[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) return r;
  if ((how == BrokenOutput::kReaderGone || how == BrokenOutput::kReaderGoneKills) &&
      ::pipe2(out, O_CLOEXEC) != 0)
    return r;
  if (out[0] >= 0) ::close(out[0]);  // the reader has gone before the program writes
  const int full = how == BrokenOutput::kFullDisk ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, how == BrokenOutput::kReaderGone ? SIG_IGN : SIG_DFL);
    ::dup2(null, 0);
    ::dup2(err[1], 2);
    if (how == BrokenOutput::kClosed)
      ::close(1);
    else
      ::dup2(full >= 0 ? full : out[1], 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  for (int fd : {out[1], full, null})
    if (fd >= 0) ::close(fd);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

/// A pipe of one page (4 KiB, or the size given) whose reader holds it open and reads nothing until
/// the test reads it: a writer that fills it waits, as one whose reader is a pager not paged, a
/// stopped ssh or tee, or a terminal held with Ctrl-S. The write end may be given a number of its
/// own, left open across exec, for the programs the test starts (a shell line's `2>&N` hands it
/// on); the read end is the test's alone.
class StalledPipe {
 public:
  /// at: the write end's number (open across exec), or -1 for any (closed across exec).
  explicit StalledPipe(int at = -1, int size = 4096) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_ = p[0];
    write_ = p[1];
    size_ = ::fcntl(write_, F_SETPIPE_SZ, size);
    if (at >= 0 && at != write_) {
      ::dup2(write_, at);
      ::close(write_);
      write_ = at;
    }
  }
  ~StalledPipe() {
    for (int fd : {read_, write_})
      if (fd >= 0) ::close(fd);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  int write_end() const { return write_; }
  int read_end() const { return read_; }
  /// Closes the test's write end: the pipe ends once the writers it was given to are done.
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  /// The bytes a writer put in and nobody read.
  int Held() const {
    int n = -1;
    return ::ioctl(read_, FIONREAD, &n) == 0 ? n : -1;
  }
  /// Whether the pipe has no room for a write of a page of its own: a writer of more than the
  /// page it holds still takes waits now.
  bool Full() const {
    if (write_ < 0) return size_ > 0 && Held() >= size_;
    pollfd p{write_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  /// Fills the pipe, as a writer its reader took nothing from has: from now on every writer
  /// waits. (Through a description of its own, which alone does not wait.)
  void Fill() {
    const int fd = ::open(("/proc/self/fd/" + std::to_string(write_)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const std::string filler(512, '.');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ::close(fd);
  }
  /// What the writers put in and nobody read yet, taken now without waiting for more.
  std::string Drain() const {
    std::string out;
    char buf[4096];
    for (pollfd p{read_, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  /// Reads what the writers put in until `done(what came)` holds or they have all closed it.
  /// However slow the writers are, a reader waits for that event; only a writer that never
  /// brings it (a fault) keeps it `limit`, and the caller then checks what came.
  std::string ReadUntil(const std::function<bool(std::string_view)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::string out;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  /// Reads until what came ends with `last`, as ReadUntil does.
  std::string ReadThrough(std::string_view last,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return ReadUntil([last](std::string_view got) { return got.ends_with(last); }, limit);
  }

 private:
  int read_ = -1, write_ = -1, size_ = -1;
};

}  // namespace platform::testing

#pragma once
// A program run with its standard output going nowhere, in the ways a user's can: a full disk,
// a reader that went away while SIGPIPE is ignored (a supervisor that ignores it), the same with
// SIGPIPE at its default action, or closed. What the program then says on standard error, and how
// it ended.
//
//   for (const auto& b : platform::testing::kBrokenOutputs)
//     auto ended = platform::testing::RunWithBrokenOutput(b.how, {program, "get"}, env, dir);

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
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
                                           const std::vector<std::string>& env, const std::string& dir) {
  BrokenOutputRun r;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int err[2], out[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) return r;
  if ((how == BrokenOutput::kReaderGone || how == BrokenOutput::kReaderGoneKills) && ::pipe2(out, O_CLOEXEC) != 0)
    return r;
  if (out[0] >= 0) ::close(out[0]);  // the reader has gone before the program writes
  const int full = how == BrokenOutput::kFullDisk ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, how == BrokenOutput::kReaderGone ? SIG_IGN : SIG_DFL);
    ::dup2(null, 0);
    ::dup2(err[1], 2);
    if (how == BrokenOutput::kClosed) ::close(1);
    else ::dup2(full >= 0 ? full : out[1], 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  for (int fd : {out[1], full, null})
    if (fd >= 0) ::close(fd);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace platform::testing

/*
 * Spawns a host program, waits for it to end and turns the outcome into captured text or an error.
 * The public functions differ only in where they send the child's standard output and error. One
 * shared routine sets up the child's descriptors, spawns it, reads the pipe to its end and only
 * then reaps the child.
 */
#include "internal/disk/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/cmd/cmd.h"
#include "pkg/file/oserror.h"
#include "platform/gocompat/strconv.h"

extern char** environ;

namespace internal::disk::process {

namespace errors = platform::errors;

namespace {

enum class Sink { Discard, Capture };

struct Streams {
  Sink out;
  Sink err;
};

errors::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                Streams streams) {
  int pipe_fds[2] = {-1, -1};
  const bool capture = streams.out == Sink::Capture || streams.err == Sink::Capture;
  // One pipe serves both streams, so when both are captured their bytes mix in the order they were
  // written. With O_CLOEXEC the child keeps only the copies that dup2 makes on 1 and 2.
  if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0)
    return errors::Fail(
        errors::New(fmt::format("exec: {}: pipe: {}", program, std::strerror(errno))));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so a child cannot wait on the caller's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](Sink sink, int fd) {
    if (sink == Sink::Discard)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    if (sink == Sink::Capture) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
  };
  route(streams.out, 1);
  route(streams.err, 2);

  // The pointers borrow from program and args, which outlive the spawn call. The array must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the read loop below would never see end of file.
  if (capture) close(pipe_fds[1]);
  if (rc != 0) {
    if (capture) close(pipe_fds[0]);
    // PATH is searched only for a name without a slash, so "foo" gets the not-found error while
    // "/x/foo" gets the path error below.
    if (rc == ENOENT && program.find('/') == std::string::npos)
      return errors::Fail(
          errors::WrapWith(fmt::format("exec: {}: {}", platform::gocompat::Quote(program),
                                       pkg::cmd::ErrNotFound.Message()),
                           {pkg::cmd::ErrNotFound}));
    return errors::Fail(pkg::file::NewPathError("fork/exec", program, rc));
  }

  std::string output;
  // Draining comes before waitpid because a child that fills the pipe blocks until someone reads,
  // and would never exit.
  if (capture) {
    char buf[8192];
    for (;;) {
      ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return errors::Fail(errors::New(fmt::format("wait {}: {}", program, std::strerror(errno))));
  }
  // A child killed by a signal fails WIFEXITED, so the raw status is passed on to keep the signal.
  // Captured text is not returned on failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return errors::Fail(errors::Error(std::make_shared<pkg::cmd::ExitError>(status)));
  return output;
}

}  // namespace

errors::Status RunDiscard(const std::string& program, const std::vector<std::string>& args) {
  auto r = Run(program, args, {Sink::Discard, Sink::Discard});
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<std::string> CombinedOutput(const std::string& program,
                                           const std::vector<std::string>& args) {
  return Run(program, args, {Sink::Capture, Sink::Capture});
}

errors::Result<std::string> Output(const std::string& program,
                                   const std::vector<std::string>& args) {
  return Run(program, args, {Sink::Capture, Sink::Discard});
}

}  // namespace internal::disk::process

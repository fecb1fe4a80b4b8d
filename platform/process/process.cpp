#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/gocompat/strconv.h"

namespace platform::process {

const errors::Error ErrNotFound = errors::New("executable file not found in $PATH");

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

errors::Result<ProcessResult> Run(const std::vector<std::string>& argv, const Options& opts) {
  const std::string& input = opts.input;
  const auto timeout = opts.timeout;
  if (argv.empty()) return errors::Fail(errors::New("run process: no program given"));
  const std::string& prog = argv[0];
  Pipe in, out, err, status;
  if (pipe2(in.fd, O_CLOEXEC) || pipe2(out.fd, O_CLOEXEC) || pipe2(err.fd, O_CLOEXEC) ||
      pipe2(status.fd, O_CLOEXEC))
    return errors::Fail(errors::Errorf("run {}: pipe: {}", gocompat::Quote(prog), strerror(errno)));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  // SIGPIPE stays blocked on this thread while feeding the child, so that a helper which
  // exits without reading its input gives EPIPE instead of killing us.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  struct MaskRestore {
    sigset_t* set;
    sigset_t* old;
    bool epipe = false;
    ~MaskRestore() {
      if (epipe) {
        timespec zero{0, 0};
        sigtimedwait(set, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, old, nullptr);
    }
  } restore{&pipe_set, &old_mask};

  pid_t pid = fork();
  if (pid < 0)
    return errors::Fail(errors::Errorf("run {}: fork: {}", gocompat::Quote(prog), strerror(errno)));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    dup2(in.fd[0], 0);
    dup2(out.fd[1], 1);
    if (!opts.pass_stderr) dup2(err.fd[1], 2);
    // Nothing else of ours (sockets, files) leaks into the helper; the status pipe is
    // close-on-exec already.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    int e = 0;
    if (!opts.dir.empty() && chdir(opts.dir.c_str()) != 0) {
      e = errno;
      (void)!write(status.fd[1], &e, sizeof e);
      _exit(127);
    }
    if (opts.env) execvpe(args[0], args.data(), envp.data());
    else execvp(args[0], args.data());
    e = errno;
    (void)!write(status.fd[1], &e, sizeof e);
    _exit(127);
  }
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  if (opts.pass_stderr) err.CloseEnd(0);
  status.CloseEnd(1);

  int exec_errno = 0;
  ssize_t n = read(status.fd[0], &exec_errno, sizeof exec_errno);
  if (n == sizeof exec_errno) {
    waitpid(pid, nullptr, 0);
    if (exec_errno == ENOENT && opts.dir.empty())
      return errors::Fail(errors::Errorf("run {}: {}", gocompat::Quote(prog), ErrNotFound));
    return errors::Fail(errors::Errorf("run {}: {}", gocompat::Quote(prog), strerror(exec_errno)));
  }

  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  ProcessResult result;
  size_t written = 0;
  if (input.empty()) in.CloseEnd(1);
  const bool limited = timeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int nfds = 0;
    if (in.fd[1] >= 0) fds[nfds++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[nfds++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[nfds++] = {err.fd[0], POLLIN, 0};
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = poll(fds, nfds, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t w = write(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          restore.epipe |= errno == EPIPE;
          written = input.size();
        }
        if (written >= input.size()) in.CloseEnd(1);
        continue;
      }
      bool is_out = fds[i].fd == out.fd[0];
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        (is_out ? out : err).CloseEnd(0);
      }
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return errors::Fail(
        errors::Errorf("run {}: timed out after {} ms", gocompat::Quote(prog), timeout.count()));
  result.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace platform::process

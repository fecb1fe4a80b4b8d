#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/gocompat/strconv.h"

extern char** environ;

namespace platform::process {

const errors::Error ErrNotFound = errors::New("executable file not found in $PATH");
const errors::Error ErrTimedOut = errors::New("timed out");
const errors::Error ErrOutputTooLarge = errors::New("output too large");

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

errors::Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] { return errors::Fail(errors::Errorf("{}: {}", name, ErrNotFound)); };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) return not_found();
    return name;
  }
  const char* env = getenv("PATH");
  std::string_view path = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

StartError::StartError(std::string program, std::string step, int code, bool not_found)
    : program_(std::move(program)), step_(std::move(step)), code_(code), not_found_(not_found) {}

std::string StartError::Message() const {
  std::string what;
  if (not_found_) what = ErrNotFound.Message();
  else if (step_ == "chdir" || step_ == "exec") what = strerror(code_);
  else if (step_ == "open") what = std::string("open /dev/null: ") + strerror(code_);
  else what = step_ + ": " + strerror(code_);
  return "run " + gocompat::Quote(program_) + ": " + what;
}

std::vector<errors::Error> StartError::Unwrap() const {
  if (not_found_) return {ErrNotFound};
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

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

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// What the child reports through the status pipe when it cannot get to the program.
struct ChildFailure {
  int step;  // kChdir or kExec
  int code;
};
constexpr int kChdir = 1;
constexpr int kExec = 2;

// In the child: makes `from` the descriptor `to`. A descriptor already in place only loses
// close-on-exec (dup2 onto itself would leave the flag set).
void Place(int from, int to) {
  if (from == to) fcntl(to, F_SETFD, 0);
  else dup2(from, to);
}

[[noreturn]] void ChildFail(int status_fd, int step) {
  ChildFailure f{step, errno};
  (void)!write(status_fd, &f, sizeof f);
  _exit(127);
}

// argv-style array of the texts' C strings, ending with a null pointer.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child, once its standard descriptors are in place: closes the rest, restores the
// signal state it should start with, and runs the program. Only async-signal-safe calls.
[[noreturn]] void ExecChild(char** args, char** envp, const Options& opts, const sigset_t* mask,
                            int status_fd) {
  // Nothing else of ours (sockets, files) leaks into the helper; the status pipe is
  // close-on-exec already.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  signal(SIGPIPE, SIG_DFL);
  if (mask) sigprocmask(SIG_SETMASK, mask, nullptr);
  if (!opts.dir.empty() && chdir(opts.dir.c_str()) != 0) ChildFail(status_fd, kChdir);
  if (!opts.path.empty()) execve(opts.path.c_str(), args, envp ? envp : environ);
  else if (envp) execvpe(args[0], args, envp);
  else execvp(args[0], args);
  ChildFail(status_fd, kExec);
}

// In the parent: what the child reported through the status pipe; nothing once exec succeeded
// (the pipe closes unread). A child that failed is reaped here.
std::optional<ChildFailure> AwaitExec(pid_t pid, int status_fd) {
  ChildFailure failure{};
  ssize_t n;
  while ((n = read(status_fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n != sizeof failure) return std::nullopt;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failure;
}

// Fills the end of the program into result from its wait status.
void SetEnd(ProcessResult& result, int wstatus) {
  result.wait_status = wstatus;
  if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
    result.exit_code = 128 + result.signal;
  } else {
    result.exit_code = WEXITSTATUS(wstatus);
  }
}

// Milliseconds left until deadline, rounded up; 0 once it has passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Whether pid has ended (without reaping it) before deadline.
bool EndsBy(pid_t pid, Clock::time_point deadline) {
  Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
  for (;;) {
    if (pidfd.fd < 0) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return true;
    }
    int left = MillisLeft(deadline);
    if (left == 0) return false;
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      if (poll(&p, 1, left) > 0) return true;
    } else {
      usleep(static_cast<useconds_t>(std::min(left, 10)) * 1000);
    }
  }
}

}  // namespace

errors::Result<ProcessResult> Run(const std::vector<std::string>& argv, const Options& opts) {
  const std::string& input = opts.input;
  const auto timeout = opts.timeout;
  if (argv.empty()) return errors::Fail(errors::New("run process: no program given"));
  const std::string& prog = argv[0];
  const Stream out_to = opts.stdout_to;
  const Stream err_to = opts.pass_stderr ? Stream::kInherit : opts.stderr_to;
  if (out_to == Stream::kMerge)
    return errors::Fail(
        errors::Errorf("run {}: standard output cannot be merged", gocompat::Quote(prog)));
  auto start_error = [&](const char* step, int code, bool not_found = false) {
    return errors::Fail(errors::Error(std::make_shared<StartError>(prog, step, code, not_found)));
  };

  const bool feed = !input.empty() && !opts.inherit_stdin;
  // Whether the program's group takes over our terminal: only a terminal that is ours and in
  // our hands can be handed on.
  const bool hand_terminal = opts.own_process_group && opts.inherit_stdin && isatty(0) &&
                             tcgetpgrp(0) == getpgrp();
  Pipe in, out, err, status;
  if ((feed && pipe2(in.fd, O_CLOEXEC)) ||
      (out_to == Stream::kCapture && pipe2(out.fd, O_CLOEXEC)) ||
      (err_to == Stream::kCapture && pipe2(err.fd, O_CLOEXEC)) || pipe2(status.fd, O_CLOEXEC))
    return start_error("pipe", errno);
  Fd devnull;
  if ((!feed && !opts.inherit_stdin) || out_to == Stream::kDiscard || err_to == Stream::kDiscard) {
    devnull.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull.fd < 0) return start_error("open", errno);
  }

  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings(*opts.env);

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

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return start_error("fork", errno);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (opts.own_process_group) {
      // Out of our group, a signal that ends us (^C) no longer reaches the program: it goes
      // with us instead.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      setpgid(0, 0);
      if (hand_terminal) {
        // A background group may not take the terminal unless SIGTTOU is held off.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(0, getpid());
      }
    }
    if (!opts.inherit_stdin) Place(in.fd[0] >= 0 ? in.fd[0] : devnull.fd, 0);
    if (out_to == Stream::kCapture) Place(out.fd[1], 1);
    if (out_to == Stream::kDiscard) Place(devnull.fd, 1);
    if (err_to == Stream::kCapture) Place(err.fd[1], 2);
    if (err_to == Stream::kDiscard) Place(devnull.fd, 2);
    if (err_to == Stream::kMerge) dup2(1, 2);
    ExecChild(args.data(), opts.env ? envp.data() : nullptr, opts, &old_mask, status.fd[1]);
  }
  // Both sides set the group, so that it exists whichever runs first.
  if (opts.own_process_group) setpgid(pid, pid);
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  status.CloseEnd(1);
  devnull.Close();
  // The terminal comes back to our group however the program ends.
  struct TerminalBack {
    bool active;
    ~TerminalBack() {
      if (!active) return;
      sigset_t ttou, old;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      pthread_sigmask(SIG_BLOCK, &ttou, &old);
      tcsetpgrp(0, getpgrp());
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } terminal_back{hand_terminal};

  if (auto failure = AwaitExec(pid, status.fd[0])) {
    if (failure->step == kChdir) return start_error("chdir", failure->code);
    return start_error("exec", failure->code, failure->code == ENOENT && opts.dir.empty());
  }

  ProcessResult result;
  size_t written = 0;
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  bool too_large = false;
  int wstatus = 0;
  bool reaped = false;
  while (!too_large && (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0)) {
    pollfd fds[3];
    int nfds = 0;
    if (in.fd[1] >= 0) fds[nfds++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[nfds++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[nfds++] = {err.fd[0], POLLIN, 0};
    // A standard error kept only for its last lines is no reason to outlive the program: a child
    // it left behind (a daemon, "cmd &") may hold the pipe open for good. Once it is the only pipe
    // left, the program's end is looked for at least every tenth of a second, and what is there then
    // read.
    const bool tail_only = opts.stderr_tail > 0 && in.fd[1] < 0 && out.fd[0] < 0;
    int wait_ms = -1;
    if (limited) {
      wait_ms = MillisLeft(deadline);
      if (wait_ms == 0) {
        timed_out = true;
        break;
      }
    }
    if (tail_only && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
    int r = poll(fds, nfds, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (tail_only) {
      pid_t w;
      while ((w = waitpid(pid, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (w == pid) {
        reaped = true;
        fcntl(err.fd[0], F_SETFL, O_NONBLOCK);
        char buf[65536];
        for (ssize_t got; (got = read(err.fd[0], buf, sizeof buf)) > 0;) {
          result.err.append(buf, static_cast<size_t>(got));
          if (result.err.size() > 2 * opts.stderr_tail) result.err.erase(0, result.err.size() - opts.stderr_tail);
        }
        err.CloseEnd(0);
        continue;
      }
    }
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t w = write(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          restore.epipe |= errno == EPIPE;
          written = input.size();
        }
        if (written >= input.size()) in.CloseEnd(1);
        continue;
      }
      bool is_out = fds[i].fd == out.fd[0];
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& sink = is_out ? result.out : result.err;
        const bool tail = !is_out && opts.stderr_tail > 0;
        const size_t keep = tail ? opts.stderr_tail : opts.max_output;
        if (!tail && opts.max_output > 0 && !opts.keep_last_output &&
            static_cast<size_t>(got) > opts.max_output - sink.size()) {
          too_large = true;
          break;
        }
        sink.append(buf, static_cast<size_t>(got));
        // The last bytes are kept; older ones are dropped from the front once twice as many are
        // held, so that each byte is moved at most once.
        if (keep > 0 && sink.size() > 2 * keep) sink.erase(0, sink.size() - keep);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        (is_out ? out : err).CloseEnd(0);
      }
    }
  }
  // With nothing left to read the program may still be running.
  if (!timed_out && !too_large && limited && !reaped) timed_out = !EndsBy(pid, deadline);
  if (timed_out || too_large) {
    if (opts.own_process_group) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  while (!reaped && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return errors::Fail(errors::WrapWith(
        fmt::format("run {}: timed out after {} ms", gocompat::Quote(prog), timeout.count()),
        {ErrTimedOut}));
  if (too_large)
    return errors::Fail(errors::WrapWith(
        fmt::format("run {}: output larger than {} bytes", gocompat::Quote(prog), opts.max_output),
        {ErrOutputTooLarge}));
  SetEnd(result, wstatus);
  if (opts.max_output > 0 && result.out.size() > opts.max_output)
    result.out.erase(0, result.out.size() - opts.max_output);
  if (const size_t keep = opts.stderr_tail > 0 ? opts.stderr_tail : opts.max_output; keep > 0 && result.err.size() > keep)
    result.err.erase(0, result.err.size() - keep);
  return result;
}

namespace {

// Shared by the reapers and the process's exit. Never destroyed: a reaper may still be waiting
// while the process ends.
struct ReaperState {
  std::mutex mu;
  bool exiting = false;  // set at exit; reapers then call no handler
};

ReaperState& Reapers() {
  static ReaperState* state = [] {
    auto* s = new ReaperState;
    // Runs before the destructors of statics made before the first background start, and waits
    // for a handler already running.
    std::atexit([] {
      std::lock_guard lock(Reapers().mu);
      Reapers().exiting = true;
    });
    return s;
  }();
  return *state;
}

// All the bytes of fd from its start.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    at += got;
  }
  return out;
}

}  // namespace

errors::Result<pid_t> StartBackground(const std::vector<std::string>& argv, const Options& opts,
                                      ExitHandler on_exit) {
  if (argv.empty()) return errors::Fail(errors::New("run process: no program given"));
  const std::string& prog = argv[0];
  auto start_error = [&](const char* step, int code, bool not_found = false) {
    return errors::Fail(errors::Error(std::make_shared<StartError>(prog, step, code, not_found)));
  };
  ReaperState& state = Reapers();

  // The output goes to an anonymous file rather than a pipe: the program can go on writing
  // after we are gone, and nobody has to drain it while it runs.
  Fd output{memfd_create("background-output", MFD_CLOEXEC)};
  if (output.fd < 0) return start_error("pipe", errno);
  Fd devnull{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (devnull.fd < 0) return start_error("open", errno);
  Pipe status;
  if (pipe2(status.fd, O_CLOEXEC)) return start_error("pipe", errno);

  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings(*opts.env);

  pid_t pid = fork();
  if (pid < 0) return start_error("fork", errno);
  if (pid == 0) {
    Place(devnull.fd, 0);
    Place(output.fd, 1);
    dup2(1, 2);
    ExecChild(args.data(), opts.env ? envp.data() : nullptr, opts, nullptr, status.fd[1]);
  }
  status.CloseEnd(1);
  devnull.Close();
  if (auto failure = AwaitExec(pid, status.fd[0])) {
    if (failure->step == kChdir) return start_error("chdir", failure->code);
    return start_error("exec", failure->code, failure->code == ENOENT && opts.dir.empty());
  }

  auto reap = [&state, pid, fd = output.fd, handler = std::move(on_exit)] {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ProcessResult result;
    SetEnd(result, wstatus);
    result.out = ReadAll(fd);
    close(fd);
    std::lock_guard lock(state.mu);
    if (!state.exiting && handler) handler(std::move(result));
  };
  try {
    std::thread(std::move(reap)).detach();
  } catch (const std::system_error& e) {
    // Without a reaper nobody would ever collect the program: take it back.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail(errors::Errorf("run {}: start reaper: {}", gocompat::Quote(prog), e.what()));
  }
  output.fd = -1;  // the reaper closes it
  return pid;
}

}  // namespace platform::process

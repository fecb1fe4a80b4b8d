#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/gocompat/strconv.h"
#include "platform/process/child.h"
#include "platform/stdio/stdio.h"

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
// signal mask it should start with (without the death signal) and runs the program. Only
// async-signal-safe calls.
[[noreturn]] void ExecChild(char** args, char** envp, const Options& opts, const sigset_t& mask,
                            int status_fd) {
  // Nothing else of ours (sockets, files) leaks into the helper; the status pipe is
  // close-on-exec already.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t start = mask;
  sigdelset(&start, opts.death_signal);
  sigprocmask(SIG_SETMASK, &start, nullptr);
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

// Whether the program's stream is read through a pipe of ours.
bool Piped(Stream s) { return s == Stream::kCapture || s == Stream::kShow; }

// Milliseconds left until deadline, rounded up; 0 once it has passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The end of a running program, seen without reaping it: through a descriptor that becomes
// readable when it ends where the kernel gives one, else by asking every 10 ms.
class EndWatch {
 public:
  explicit EndWatch(pid_t pid)
      : pid_(pid), fd_{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))} {}
  /// The descriptor to poll, or -1 (then Cap the waits).
  int fd() const { return fd_.fd; }
  bool Ended() const {
    if (fd_.fd >= 0) {
      pollfd p{fd_.fd, POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  /// A wait of wait_ms (-1: no bound) cut short enough to notice the end without a descriptor.
  int Cap(int wait_ms) const {
    if (fd_.fd >= 0) return wait_ms;
    return wait_ms < 0 || wait_ms > 10 ? 10 : wait_ms;
  }

 private:
  pid_t pid_;
  Fd fd_;
};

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
  auto stopped_error = [&](const errors::Error& cause) {
    return errors::Fail(errors::WrapWith(
        fmt::format("run {}: {}", gocompat::Quote(prog), cause.Message()), {cause}));
  };
  if (auto live = opts.ctx.Err(); !live) return stopped_error(live.error());

  const bool feed = !input.empty() && !opts.inherit_stdin;
  // Whether the program's group takes over our terminal: only a terminal that is ours and in
  // our hands can be handed on.
  const bool hand_terminal = opts.own_process_group && opts.inherit_stdin && isatty(0) &&
                             tcgetpgrp(0) == getpgrp();
  Pipe in, out, err, status;
  if ((feed && pipe2(in.fd, O_CLOEXEC)) ||
      (Piped(out_to) && pipe2(out.fd, O_CLOEXEC)) || (Piped(err_to) && pipe2(err.fd, O_CLOEXEC)) ||
      pipe2(status.fd, O_CLOEXEC))
    return start_error("pipe", errno);
  Fd devnull;
  if ((!feed && !opts.inherit_stdin) || out_to == Stream::kDiscard || err_to == Stream::kDiscard) {
    devnull.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull.fd < 0) return start_error("open", errno);
  }
  // Readable once the context is cancelled, which may happen on any thread. The registration
  // ends (waiting for a callback running then) before the descriptor is closed.
  Fd cancel{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (cancel.fd < 0) return start_error("pipe", errno);
  context::CancelCallback on_cancel(opts.ctx.Token(), [fd = cancel.fd] {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });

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

  // The child starts with every signal blocked, until it has let go of our handlers.
  sigset_t all, running;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &running);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    EndWithParent(opts.death_signal, parent);
    if (opts.own_process_group) {
      // Out of our group, a signal that ends us (^C) no longer reaches the program: it goes with
      // us by its death signal instead.
      setpgid(0, 0);
      // A background group may take the terminal while SIGTTOU is held off, as it is (as every
      // signal is) until the program starts.
      if (hand_terminal) tcsetpgrp(0, getpid());
    }
    if (!opts.inherit_stdin) Place(in.fd[0] >= 0 ? in.fd[0] : devnull.fd, 0);
    if (Piped(out_to)) Place(out.fd[1], 1);
    if (out_to == Stream::kDiscard) Place(devnull.fd, 1);
    if (Piped(err_to)) Place(err.fd[1], 2);
    if (err_to == Stream::kDiscard) Place(devnull.fd, 2);
    if (err_to == Stream::kMerge) dup2(1, 2);
    ExecChild(args.data(), opts.env ? envp.data() : nullptr, opts, old_mask, status.fd[1]);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &running, nullptr);
  if (pid < 0) return start_error("fork", fork_errno);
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
  const EndWatch end(pid);
  // Told to stop by the context: SIGTERM went out, SIGKILL follows at kill_at unless it ended.
  bool stopped = false;
  std::optional<Clock::time_point> kill_at;
  auto signal_program = [&](int sig) {
    if (reaped) return;
    if (opts.own_process_group) kill(-pid, sig);
    kill(pid, sig);
  };
  // Follows the context and the grace of a stop; false once the time-out has passed.
  auto keep_time = [&] {
    if (!stopped && opts.ctx.Cancelled()) {
      stopped = true;
      signal_program(SIGTERM);
      kill_at = Clock::now() + kStopGrace;
    }
    if (kill_at && Clock::now() >= *kill_at) {
      signal_program(SIGKILL);
      kill_at.reset();
    }
    return !limited || MillisLeft(deadline) > 0;
  };
  // How long one poll may wait: up to the time-out or the kill of a stop; -1: no bound.
  auto poll_wait = [&] {
    int ms = limited ? MillisLeft(deadline) : -1;
    if (kill_at) ms = ms < 0 ? MillisLeft(*kill_at) : std::min(ms, MillisLeft(*kill_at));
    return ms;
  };
  while (!too_large && (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0)) {
    if (!keep_time()) {
      timed_out = true;
      break;
    }
    // A program told to stop is waited for, not the pipes: a child it left may hold them.
    if (stopped && end.Ended()) break;
    pollfd fds[5];
    int nfds = 0;
    if (in.fd[1] >= 0) fds[nfds++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[nfds++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[nfds++] = {err.fd[0], POLLIN, 0};
    const int io_fds = nfds;
    if (!stopped) fds[nfds++] = {cancel.fd, POLLIN, 0};
    if (stopped && end.fd() >= 0) fds[nfds++] = {end.fd(), POLLIN, 0};
    // A standard error kept only for its last lines is no reason to outlive the program: a child
    // it left behind (a daemon, "cmd &") may hold the pipe open for good. Once it is the only pipe
    // left, the program's end is looked for at least every tenth of a second, and what is there
    // then read.
    const bool tail_only = opts.stderr_tail > 0 && in.fd[1] < 0 && out.fd[0] < 0;
    int wait_ms = poll_wait();
    if (tail_only && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
    if (stopped) wait_ms = end.Cap(wait_ms);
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
    for (int i = 0; i < io_fds; ++i) {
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
      if (got > 0 && (is_out ? out_to : err_to) == Stream::kShow) {
        const std::string_view bytes(buf, static_cast<size_t>(got));
        if (opts.show)
          opts.show(is_out ? 1 : 2, bytes);
        else
          (void)(is_out ? stdio::SideOutput::StandardOutput() : stdio::SideOutput::StandardError())
              .Write(bytes);
        if (is_out || opts.stderr_tail == 0) continue;
      }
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
  // With nothing left to read the program may still be running: its end is awaited while the
  // time-out and the context still count.
  while (!reaped && !timed_out && !too_large && !end.Ended()) {
    if (!keep_time()) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    int nfds = 0;
    if (end.fd() >= 0) fds[nfds++] = {end.fd(), POLLIN, 0};
    if (!stopped) fds[nfds++] = {cancel.fd, POLLIN, 0};
    if (poll(fds, nfds, end.Cap(poll_wait())) < 0 && errno != EINTR) break;
  }
  if (timed_out || too_large) signal_program(SIGKILL);
  while (!reaped && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return stopped_error(opts.ctx.Err().error());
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

// What a reaper needs to start its program and report its end.
struct BackgroundStart {
  std::vector<std::string> argv;
  Options opts;
  sigset_t mask;  ///< the caller's signal mask, which the program starts with
  ExitHandler on_exit;
  std::promise<errors::Result<pid_t>> started;
};

// On the reaper thread: starts the program, reports its process id (or why it did not start)
// and waits for its end. The program is forked here, on a thread that lives as long as it does,
// so that its death signal comes when the process ends and not when the caller's thread does.
void StartAndReap(BackgroundStart& s, ReaperState& state) {
  // The process's signals go to the threads that handle them, never to a reaper.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const std::string& prog = s.argv[0];
  auto start_error = [&](const char* step, int code, bool not_found = false) {
    return errors::Fail(errors::Error(std::make_shared<StartError>(prog, step, code, not_found)));
  };
  // The output goes to an anonymous file rather than a pipe: the program can go on writing
  // after we are gone, and nobody has to drain it while it runs.
  Fd output{memfd_create("background-output", MFD_CLOEXEC)};
  if (output.fd < 0) return s.started.set_value(start_error("pipe", errno));
  Fd devnull{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (devnull.fd < 0) return s.started.set_value(start_error("open", errno));
  Pipe status;
  if (pipe2(status.fd, O_CLOEXEC)) return s.started.set_value(start_error("pipe", errno));

  std::vector<char*> args = CStrings(s.argv);
  std::vector<char*> envp;
  if (s.opts.env) envp = CStrings(*s.opts.env);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return s.started.set_value(start_error("fork", errno));
  if (pid == 0) {
    EndWithParent(s.opts.death_signal, parent);
    Place(devnull.fd, 0);
    Place(output.fd, 1);
    dup2(1, 2);
    ExecChild(args.data(), s.opts.env ? envp.data() : nullptr, s.opts, s.mask, status.fd[1]);
  }
  status.CloseEnd(1);
  devnull.Close();
  if (auto failure = AwaitExec(pid, status.fd[0])) {
    if (failure->step == kChdir) return s.started.set_value(start_error("chdir", failure->code));
    return s.started.set_value(
        start_error("exec", failure->code, failure->code == ENOENT && s.opts.dir.empty()));
  }
  s.started.set_value(pid);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  SetEnd(result, wstatus);
  result.out = ReadAll(output.fd);
  output.Close();
  std::lock_guard lock(state.mu);
  if (!state.exiting && s.on_exit) s.on_exit(std::move(result));
}

}  // namespace

errors::Result<pid_t> StartBackground(const std::vector<std::string>& argv, const Options& opts,
                                      ExitHandler on_exit) {
  if (argv.empty()) return errors::Fail(errors::New("run process: no program given"));
  ReaperState& state = Reapers();
  auto start = std::make_shared<BackgroundStart>();
  start->argv = argv;
  start->opts = opts;
  start->on_exit = std::move(on_exit);
  pthread_sigmask(SIG_SETMASK, nullptr, &start->mask);
  auto started = start->started.get_future();
  try {
    std::thread([start, reapers = &state] { StartAndReap(*start, *reapers); }).detach();
  } catch (const std::system_error& e) {
    return errors::Fail(
        errors::Errorf("run {}: start reaper: {}", gocompat::Quote(argv[0]), e.what()));
  }
  return started.get();
}

}  // namespace platform::process

#include "cmd/bake/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>

#include "platform/slog/logger.h"
#include "platform/stdio/stdio.h"

namespace cmd::bake {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char kStop = 0, kSignalled = 1;

std::atomic<int> g_received{0};
std::atomic<int> g_wake{-1};  // write end of the waiter's pipe
struct sigaction g_previous[std::size(kSignals)];
bool g_caught[std::size(kSignals)];

void OnSignal(int sig) {
  int none = 0;
  if (!g_received.compare_exchange_strong(none, sig)) {
    // The second one: its default action, as soon as this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const char b = kSignalled;
  if (int fd = g_wake.load(); fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

std::atomic<int> g_exit_signal{0};

void EndBySignal() {
  const int sig = g_exit_signal.load();
  if (sig == 0) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The exit's own settling comes after this handler, which does not return.
  platform::stdio::SettleSideOutputs();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

Interrupts::Interrupts() {
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  g_received = 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    platform::slog::Warn("interrupts are not caught: no pipe", "error", std::strerror(errno));
    return;
  }
  g_wake = fds[1];
  waiter_ = std::thread([rd = fds[0], wr = fds[1], cancel = cancel_] {
    for (;;) {
      char b = kStop;
      const ssize_t n = ::read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStop) break;
      // Nothing waits for a reader of the log or the progress that takes nothing from here on:
      // not the bake's threads held there now, not its clean-ups, not this notice.
      platform::stdio::StopWaiting();
      cancel();
      platform::slog::Warn(
          "interrupted: stopping the bake after its clean-ups (a second signal stops at once)",
          "signal", SignalName(g_received.load()));
    }
    ::close(rd);
    ::close(wr);
  });
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction previous {};
    ::sigaction(kSignals[i], nullptr, &previous);
    // A signal the caller had ignored (a background job's SIGINT) stays ignored: WarnIgnored
    // says so.
    g_caught[i] = previous.sa_handler != SIG_IGN;
    if (!g_caught[i]) continue;
    struct sigaction act {};
    act.sa_handler = OnSignal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (int s : kSignals) sigaddset(&act.sa_mask, s);
    ::sigaction(kSignals[i], &act, &g_previous[i]);
  }
  WarnIgnored();
}

void Interrupts::WarnIgnored() const {
  auto caught = [](int sig) {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      if (kSignals[i] == sig) return g_caught[i];
    return false;
  };
  // A hang-up ignored (nohup) is what the caller asked for; an interrupt or a termination ignored
  // is easily inherited unawares (a script's "bake &"), and then the bake cannot be stopped so.
  if (!caught(SIGINT))
    platform::slog::Warn(
        caught(SIGTERM) ? "SIGINT was ignored when the bake started and stays ignored: Ctrl-C will "
                          "not stop the bake; SIGTERM still does"
                        : "SIGINT was ignored when the bake started and stays ignored: Ctrl-C will "
                          "not stop the bake",
        "signal", "SIGINT");
  if (!caught(SIGTERM))
    platform::slog::Warn(
        "SIGTERM was ignored when the bake started and stays ignored: it will not stop the bake",
        "signal", "SIGTERM");
}

Interrupts::~Interrupts() {
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (g_caught[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  if (waiter_.joinable()) {
    const int wr = g_wake.exchange(-1);
    const char b = kStop;
    (void)!::write(wr, &b, 1);
    waiter_.join();
  }
}

int Interrupts::Received() const { return g_received.load(); }

void IgnoreLostReaders() { ::signal(SIGPIPE, SIG_IGN); }

void ExitBySignalAtExit(int sig) {
  static std::once_flag registered;
  g_exit_signal = sig;
  std::call_once(registered, [] { std::atexit(EndBySignal); });
}

}  // namespace cmd::bake

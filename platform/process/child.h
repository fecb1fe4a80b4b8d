#pragma once
// What a child of ours does first after the fork, before it runs a program: it ends with the
// thread that forked it. The one rule for every program started by a fork of our own, the
// runner's and the build engine's start of runc alike.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::process {

/// In the child, first thing after a fork made with every signal blocked: the program is to get
/// death_signal when the thread that forked it ends (the one that waits for it). Should we be
/// gone already (before the request took: the parent is no longer parent), so is the child, at
/// once with status 127. Our handlers go: a signal that comes before the program runs (the death
/// signal among them) takes its default action instead of running our code in the child, and a
/// death signal we ignore is not ignored by the program; nor is SIGPIPE, which a program expects
/// at its default action (a filter ends when its reader goes) whatever we do with it. The child
/// unblocks the signals, the death signal at least, before it runs the program. Only
/// async-signal-safe calls.
inline void EndWithParent(int death_signal, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, death_signal);
  if (getppid() != parent) _exit(127);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    const bool handled =
        (now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (handled || ((sig == death_signal || sig == SIGPIPE) && now.sa_handler == SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
  }
}

}  // namespace platform::process

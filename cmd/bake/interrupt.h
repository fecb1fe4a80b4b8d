#pragma once
// Interrupts of a bake: SIGINT, SIGTERM and SIGHUP cancel the context the bake runs under, so
// that it stops its build steps and runs its clean-ups (engine closed, mounts and loop devices
// released, cache emptied) before the process ends, and from then on no write to the log or the
// progress display waits for a reader that takes nothing (platform::stdio::StopWaiting). A
// second signal ends the process at once.
//
//   Interrupts interrupts;                  // until the end of the scope
//   bake(interrupts.Ctx());
//   if (int sig = interrupts.Received()) ExitBySignalAtExit(sig);

#include <atomic>
#include <thread>

#include "platform/context/context.h"

namespace cmd::bake {

/// Catches the three signals while it lives and restores what was there before. A signal that
/// was ignored when it was made stays ignored; for SIGINT and SIGTERM a warning says so then.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  /// Cancelled by the first signal.
  const platform::context::Context& Ctx() const { return ctx_; }
  /// The first signal received, or 0.
  int Received() const;

 private:
  void WarnIgnored() const;

  platform::context::Context ctx_ = platform::context::Context::Background();
  platform::context::CancelFunc cancel_;
  std::thread waiter_;
};

/// SIGPIPE ignored for the rest of the process, from the bake's set-up on: a reader of its log or
/// progress display that goes away (a pipe to head, a killed tee) makes those writes fail, and
/// that stream goes quiet, instead of ending the bake before its clean-ups (or a failed bake at
/// its last line). The programs the bake runs start with SIGPIPE at its default action again.
void IgnoreLostReaders();

/// "SIGINT", "SIGTERM" or "SIGHUP" for one of the three, else "signal".
const char* SignalName(int sig);

/// Makes the process, when it exits, end by sig with its default action instead (after the
/// standard streams are flushed and the side outputs settled), so that the caller sees the signal
/// it sent: a shell then reports status 128 + sig and stops a script as for any interrupted
/// program.
void ExitBySignalAtExit(int sig);

}  // namespace cmd::bake

/*
 * Blocks the calling task until its context ends, its timer fires or its ticker ticks, and tells
 * which it was. Select makes a fresh waiter and passes it to detail::Sleep, which checks the cases
 * in a loop under the waiter's lock and sleeps between checks. detail::Take then uses up the
 * event, so a timer does not fire twice for one arming.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/wait/chan.h"

namespace platform::wait {

namespace {

[[noreturn]] void Abort(const char* message) {
  std::fprintf(stderr, "panic: %s\n", message);
  std::abort();
}

// Null when neither a timer nor a ticker is given. Two clocks end the process, since one sleep can
// follow only one of them.
const Clock* ClockOf(const Cases& cases) {
  const Clock* clock = cases.timer ? &cases.timer->GetClock() : nullptr;
  if (cases.ticker) {
    if (clock && clock != &cases.ticker->GetClock()) Abort("a timer and a ticker of one select on two clocks");
    clock = &cases.ticker->GetClock();
  }
  return clock;
}

}  // namespace

namespace detail {

std::optional<Woke> Sleep(const std::shared_ptr<Waiter>& w, const Cases& cases) {
  const Clock* clock = ClockOf(cases);
  // Registered before w's lock is taken: on a context that has ended it runs at once.
  std::optional<buildengine::session::CancelCallback> watch;
  if (cases.done) watch.emplace(cases.done->Token(), [w] { w->Notify(); });
  std::unique_lock lock(w->mu);
  for (;;) {
    if (w->signalled) return std::nullopt;
    // The order of the checks decides ties: an ended context wins over a due timer, and a due
    // timer over a due tick.
    if (cases.done && cases.done->Cancelled()) return Woke::kDone;
    std::optional<Clock::TimePoint> wake;
    if (clock) {
      const Clock::TimePoint now = clock->Now();
      if (cases.timer && cases.timer->Armed()) {
        if (now >= cases.timer->Deadline()) return Woke::kTimer;
        wake = cases.timer->Deadline();
      }
      if (cases.ticker && cases.ticker->Running()) {
        if (now >= cases.ticker->Next()) return Woke::kTicker;
        // The earlier time wins: a timer due in 5 s and a ticker due in 3 s give a sleep of 3 s.
        if (!wake || cases.ticker->Next() < *wake) wake = cases.ticker->Next();
      }
    }
    if (wake)
      clock->SleepUntil(w, lock, *wake);
    else
      w->cv.wait(lock);
  }
}

void Take(Woke woke, const Cases& cases) {
  if (woke == Woke::kTimer) cases.timer->Stop();
  if (woke == Woke::kTicker) cases.ticker->Take(cases.ticker->GetClock().Now());
}

}  // namespace detail

Woke Select(const Cases& cases) {
  if (!cases.done && !cases.timer && !cases.ticker) Abort("select with nothing to wait for");
  auto w = std::make_shared<detail::Waiter>();
  // Nothing signals w: Sleep ends by a case.
  const Woke woke = *detail::Sleep(w, cases);
  detail::Take(woke, cases);
  return woke;
}

}  // namespace platform::wait

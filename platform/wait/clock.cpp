#include "platform/wait/clock.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/wait/chan.h"

namespace platform::wait {

namespace {

class System final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void SleepUntil(const std::shared_ptr<detail::Waiter>& w, std::unique_lock<std::mutex>& lock,
                  TimePoint when) const override {
    w->cv.wait_until(lock, when);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

Clock::TimePoint After(Clock::TimePoint t, Clock::Duration d) {
  using D = Clock::Duration;
  const D since = t.time_since_epoch();
  if (d > D::zero() && since > D::max() - d) return Clock::TimePoint(D::max());
  if (d < D::zero() && since < D::min() - d) return Clock::TimePoint(D::min());
  return t + d;
}

ManualClock::ManualClock() : now_(TimePoint() + std::chrono::hours(24 * 365)) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::SleepUntil(const std::shared_ptr<detail::Waiter>& w, std::unique_lock<std::mutex>& lock,
                             TimePoint when) const {
  // Entered before the wait, with w's lock held: an Advance from here on notifies w only once
  // the wait below has released that lock, so its wake is not lost.
  {
    std::lock_guard mine(mu_);
    if (now_ >= when) return;
    sleepers_.insert(w);
  }
  w->cv.wait(lock);
  // Woken otherwise than by Advance (a value, a context's end): it is asleep no more.
  std::lock_guard mine(mu_);
  if (auto it = sleepers_.find(w); it != sleepers_.end()) sleepers_.erase(it);
}

void ManualClock::Advance(Duration d) {
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // The sleepers it wakes count as asleep no more from here, also before they run: a wait
    // whose time has not come counts again once it sleeps again.
    wake.assign(sleepers_.begin(), sleepers_.end());
    sleepers_.clear();
  }
  for (const auto& w : wake) w->Notify();
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sleepers_.size());
}

Ticker::Ticker(Clock::Duration period, const Clock& clock) : clock_(&clock) { Reset(period); }

void Ticker::Reset(Clock::Duration period) {
  if (period <= Clock::Duration::zero()) {
    std::fputs("panic: non-positive interval for a ticker\n", stderr);
    std::abort();
  }
  period_ = period;
  next_ = After(clock_->Now(), period);
  running_ = true;
}

void Ticker::Take(Clock::TimePoint now) {
  if (now < next_) return;
  // Whole periods past the due time, then one more; (now - next_) fits, as next_ <= now.
  next_ = After(next_, period_ * ((now - next_) / period_));
  next_ = After(next_, period_);
}

}  // namespace platform::wait

#pragma once
// Time for the waiting primitives: the clock a timer or ticker reads and sleeps on, the system's
// monotonic clock, and a clock that a test moves by hand.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace platform::wait {

namespace detail {
struct Waiter;
}

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  /// Blocks with w's lock held (lock) until w is notified, when has come on this clock, or
  /// spuriously; the caller checks again what it waits for.
  virtual void SleepUntil(const std::shared_ptr<detail::Waiter>& w, std::unique_lock<std::mutex>& lock,
                          TimePoint when) const = 0;
};

/// std::chrono::steady_clock.
const Clock& SystemClock();

/// t + d, held at the ends of the clock's range instead of overflowing.
Clock::TimePoint After(Clock::TimePoint t, Clock::Duration d);

/// A clock that stands still until Advance moves it; sleepers wake when it passes their time.
/// It starts at a fixed point far from the epoch.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint Now() const override;
  void SleepUntil(const std::shared_ptr<detail::Waiter>& w, std::unique_lock<std::mutex>& lock,
                  TimePoint when) const override;
  /// Moves the clock forward by d and wakes every sleeper.
  void Advance(Duration d);
  /// How many waits are asleep on this clock now: a test waits for a task to reach its sleep. A
  /// wait that Advance woke is not counted from Advance on, until it sleeps again, so a sleeper
  /// counted after an Advance went to sleep after it.
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  mutable std::multiset<std::shared_ptr<detail::Waiter>> sleepers_;
};

/// A one-shot timer for Select. It fires once when its clock reaches the deadline of the last
/// Reset; Select disarms it when it reports it. A timer belongs to the task that waits on it.
class Timer {
 public:
  explicit Timer(const Clock& clock = SystemClock()) : clock_(&clock) {}
  /// Arms the timer to fire d from now (d of zero or less: at once; a d beyond the clock's range:
  /// never), replacing an earlier arming.
  void Reset(Clock::Duration d) {
    deadline_ = After(clock_->Now(), d);
    armed_ = true;
  }
  void Stop() { armed_ = false; }
  bool Armed() const { return armed_; }
  Clock::TimePoint Deadline() const { return deadline_; }
  const Clock& GetClock() const { return *clock_; }

 private:
  const Clock* clock_;
  Clock::TimePoint deadline_{};
  bool armed_ = false;
};

/// A ticker for Select: it ticks every period from its start. Ticks that pass while nobody waits
/// collapse into one, so a slow waiter sees the next tick after it returns, not a backlog.
class Ticker {
 public:
  /// The first tick comes one period from now; a period must be positive.
  explicit Ticker(Clock::Duration period, const Clock& clock = SystemClock());
  /// Ticks every period from now on.
  void Reset(Clock::Duration period);
  /// No more ticks until Reset.
  void Stop() { running_ = false; }
  bool Running() const { return running_; }
  Clock::TimePoint Next() const { return next_; }
  const Clock& GetClock() const { return *clock_; }
  /// Takes the due tick: the next one comes a whole period after the latest due time passed.
  void Take(Clock::TimePoint now);

 private:
  const Clock* clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
  bool running_ = true;
};

}  // namespace platform::wait

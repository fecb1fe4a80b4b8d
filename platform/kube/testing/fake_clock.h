#pragma once
// A clock for tests: time moves only when someone sleeps on it or the test advances it.

#include <mutex>
#include <vector>

#include "platform/kube/clock.h"

namespace platform::kube::testing {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  /// Advances the time by `d` at once and records the sleep.
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (d > Duration::zero()) now_ += d;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  /// Every sleep asked for, in order (zero and negative ones included).
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  /// Time since the clock was made.
  Duration Elapsed() {
    std::lock_guard lock(mu_);
    return now_ - TimePoint{};
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace platform::kube::testing

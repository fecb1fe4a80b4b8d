#pragma once
// The clock that rate limiting and polling wait on, behind an interface so that tests can run
// them on virtual time.

#include <chrono>

namespace platform::kube {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  /// The current time.
  virtual TimePoint Now() = 0;
  /// Blocks the calling thread for `d` (nothing for zero or less).
  virtual void Sleep(Duration d) = 0;
};

/// The process's steady clock.
Clock& RealClock();

}  // namespace platform::kube

#pragma once
// Client-side token-bucket rate limiting of API requests.

#include <mutex>

#include "platform/kube/clock.h"

namespace platform::kube {

/// A bucket of `burst` tokens refilled at `qps` tokens per second; every request takes one.
/// Thread-safe.
class TokenBucket {
 public:
  TokenBucket(double qps, int burst, Clock& clock = RealClock());

  /// Takes a token, waiting on the clock until one is available. Waiters are served in the
  /// order they arrive.
  void Accept();
  /// Takes a token only when one is available now.
  bool TryAccept();

  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  void Refill(Clock::TimePoint now);

  double qps_;
  int burst_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_;
  Clock::TimePoint last_;
};

}  // namespace platform::kube

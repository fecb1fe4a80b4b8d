#include "platform/kube/rate_limiter.h"

#include <algorithm>

namespace platform::kube {

TokenBucket::TokenBucket(double qps, int burst, Clock& clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(clock), tokens_(burst_), last_(clock.Now()) {}

void TokenBucket::Refill(Clock::TimePoint now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  last_ = now;
}

void TokenBucket::Accept() {
  Clock::Duration wait{};
  {
    std::lock_guard lock(mu_);
    Refill(clock_.Now());
    // Reserve the token now, even if it is not there yet: the bucket goes into debt and later
    // callers wait behind this one.
    tokens_ -= 1;
    if (tokens_ < 0)
      wait = std::chrono::duration_cast<Clock::Duration>(
          std::chrono::duration<double>(-tokens_ / qps_));
  }
  clock_.Sleep(wait);
}

bool TokenBucket::TryAccept() {
  std::lock_guard lock(mu_);
  Refill(clock_.Now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace platform::kube

/*
 * Implements the clock on std::chrono::steady_clock, whose time never goes backwards, with one
 * instance shared by all callers.
 */
#include "platform/kube/clock.h"

#include <thread>

namespace platform::kube {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& RealClock() {
  // Built on the first call.
  static SteadyClock clock;
  return clock;
}

}  // namespace platform::kube

#include "platform/testing/growth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace platform::testing {
namespace {

// Spins for about `steps` steps of this thread's processor time.
void Spin(std::int64_t steps) {
  volatile std::int64_t sink = 0;
  for (std::int64_t i = 0; i < steps; ++i) sink = sink + i;
}

// Linear work passes, also when a neighbour slows one run at 10 n; work that grows with the
// square of its size fails however often its run at 10 n is tried.
TEST(GrowsLinearly, TellsLinearFromQuadraticWorkAndOneSlowRun) {
  constexpr int kN = 1000;
  constexpr std::int64_t kSteps = 2000;  // per unit of size: a run at n takes some milliseconds
  struct Case {
    std::string name;
    // The steps of the run at size, the how-manieth run at 10 n it is (0 at n).
    std::int64_t (*steps)(int size, int large_run);
    bool linear;
  };
  const Case cases[] = {
      {"linear", [](int size, int) { return size * kSteps; }, true},
      {"linear, its first run at 10 n slowed fivefold",
       [](int size, int large_run) { return size * kSteps * (large_run == 1 ? 5 : 1); }, true},
      {"quadratic", [](int size, int) { return std::int64_t{size} * size * kSteps / kN; }, false},
  };
  for (const auto& c : cases) {
    int size = 0, large_runs = 0;
    const auto prepare = [&](int n) {
      size = n;
      if (n > kN) ++large_runs;
    };
    const auto run = [&] { Spin(c.steps(size, size > kN ? large_runs : 0)); };
    EXPECT_EQ(static_cast<bool>(GrowsLinearly(kN, prepare, run)), c.linear) << c.name;
    // The run at 10 n is tried again only while it is over the bound, and at most three times.
    EXPECT_EQ(large_runs, c.linear ? (c.name == "linear" ? 1 : 2) : 3) << c.name;
  }
}

}  // namespace
}  // namespace platform::testing

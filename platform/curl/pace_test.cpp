// What a pace asks of each window.

#include "platform/curl/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace platform::curl {
namespace {

using namespace std::chrono_literals;

TEST(Pace, TheQuotaOfAWindowAndOneNoTransferCanKeep) {
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::chrono::milliseconds window;
    std::int64_t min_rate;
    std::int64_t want;
  } cases[] = {
      {60s, 1024, 61440},                       // the platform transfers' default
      {1500ms, 1000, 1500},                     // a window of a fraction of seconds
      {60s, 0, 0},                              // no pace
      {60s, kMost, kMost},                      // past 64 bits: the most there is
      {std::chrono::seconds(1'000'000'000'000), 2, 2'000'000'000'000},  // long: still counted
      {std::chrono::seconds(1'000'000'000'000), 10'000'000, kMost},       // 1e19: the most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window.count() << " ms at " << c.min_rate << " B/s");
    EXPECT_EQ((Pace{c.window, c.min_rate}.Quota()), c.want);
  }
}

}  // namespace
}  // namespace platform::curl

/*
 * Checks the schedules of the pollers and the token bucket on clocks the tests control, so hours
 * of waiting take no real time and times compare exactly. The poll tests pass in a condition that
 * notes when it ran, then look at those times, the result or the elapsed time. The bucket tests
 * look at elapsed time, at refusals or at recorded sleeps. The clock is declared before whatever
 * uses it, because the bucket and the conditions hold it by reference.
 */
#include "platform/kube/poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/kube/rate_limiter.h"
#include "platform/kube/testing/fake_clock.h"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

/// A condition that fails `failures` times with "not yet", then holds; records when it ran.
struct Counting {
  FakeClock& clock;
  int failures = 0;
  bool error_instead = false;
  std::vector<Clock::Duration> at;

  errors::Result<bool> operator()() {
    at.push_back(clock.Elapsed());
    // The current run is already in `at`, so with two failures runs one and two answer false and
    // the third gets past this line.
    if (int(at.size()) <= failures) return false;
    if (error_instead) return errors::Fail(errors::New("boom"));
    return true;
  }
};

TEST(PollImmediate, ChecksAtOnceThenEveryIntervalUntilDoneFailedOrTimedOut) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds interval, timeout;
    // 100 stands for never: no case reaches that many checks before its poll ends.
    int failures;
    bool error_instead;
    std::vector<Clock::Duration> want_at;
    std::string want_err;  // empty: success
  } cases[] = {
      {"done at once", 2s, 5s, 0, false, {0s}, ""},
      {"third check holds inside the time-out", 2s, 5s, 2, false, {0s, 2s, 4s}, ""},
      {"never holds: time-out after the last tick before it",
       2s,
       5s,
       100,
       false,
       {0s, 2s, 4s},
       "context deadline exceeded"},
      {"a tick on the deadline does not run",
       1s,
       2s,
       100,
       false,
       {0s, 1s},
       "context deadline exceeded"},
      {"the condition's error stops the poll", 2s, 5s, 1, true, {0s, 2s}, "boom"},
      {"negative time-out: one check only", 2s, -1s, 100, false, {0s}, "context deadline exceeded"},
      {"zero time-out never passes", 1s, 0s, 4, false, {0s, 1s, 2s, 3s, 4s}, ""},
      {"non-positive interval after a failed first check",
       0s,
       5s,
       100,
       false,
       {0s},
       "poll: non-positive interval"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Counting cond{clock, c.failures, c.error_instead, {}};
    // std::function copies its callable; std::ref keeps the recorded times in this `cond`, where
    // the next line reads them.
    auto st = PollImmediate(c.interval, c.timeout, std::ref(cond), clock);
    EXPECT_EQ(cond.at, c.want_at) << c.name;
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_err) << c.name;
    }
  }
}

TEST(PollImmediate, TimeoutIsTheDeadlineSentinelAndWaitsOutTheTimeout) {
  FakeClock clock;
  Counting cond{clock, 100, false, {}};
  auto st = PollImmediate(2s, 5s, std::ref(cond), clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded));
  // Checks run at 0s, 2s and 4s; the 6s tick lies past the deadline, so the poll sleeps the last
  // second and ends at 5s.
  EXPECT_EQ(clock.Elapsed(), 5s);
}

TEST(PollImmediate, SlowCheckIsFollowedAtOnceByTheNext) {
  FakeClock clock;
  std::vector<Clock::Duration> at;
  auto st = PollImmediate(
      1s, 10s,
      [&]() -> errors::Result<bool> {
        at.push_back(clock.Elapsed());
        // The check starts at 1s and ends at 3.5s, past the 2s tick, so the third runs at 3.5s and
        // later ticks count from there: 4.5s.
        if (at.size() == 2) clock.Advance(2500ms);  // the second check overruns two ticks
        return at.size() == 4;
      },
      clock);
  ASSERT_TRUE(st);
  EXPECT_EQ(at, (std::vector<Clock::Duration>{0s, 1s, 3500ms, 4500ms}));
}

TEST(PollImmediateInfinite, RunsUntilDone) {
  FakeClock clock;
  Counting cond{clock, 9, false, {}};
  ASSERT_TRUE(PollImmediateInfinite(1h, std::ref(cond), clock));
  EXPECT_EQ(cond.at.size(), 10u);
  EXPECT_EQ(clock.Elapsed(), 9h);
}

TEST(TokenBucket, BurstIsFreeThenRequestsAreSpacedByTheRate) {
  FakeClock clock;
  TokenBucket bucket(2, 3, clock);  // 2 per second, burst 3
  for (int i = 0; i < 6; ++i) bucket.Accept();
  // Three from the burst at once; then one every half second.
  EXPECT_EQ(clock.Elapsed(), 1500ms);
  // The sixth Accept slept until its debt was just repaired, leaving a balance of zero; half a
  // second at 2 per second then earns exactly one token.
  EXPECT_FALSE(bucket.TryAccept());
  clock.Advance(500ms);
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_FALSE(bucket.TryAccept());
}

TEST(TokenBucket, RefillsUpToTheBurstOnly) {
  FakeClock clock;
  TokenBucket bucket(10, 2, clock);
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_FALSE(bucket.TryAccept());
  // An hour at 10 per second would earn 36000 tokens, but the balance is capped at 2.
  clock.Advance(1h);
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_FALSE(bucket.TryAccept());
}

/// Time stands still; sleeps are only recorded.
class FrozenClock final : public Clock {
 public:
  // With time fixed the bucket never refills, so eight Accepts take its balance from 1 down to -7
  // and the waits show the debt alone.
  TimePoint Now() override { return {}; }
  void Sleep(Duration d) override {
    // Accept sleeps after releasing the bucket's own lock, so several threads can be in here
    // together.
    std::lock_guard lock(mu_);
    sleeps.push_back(d);
  }
  std::mutex mu_;
  std::vector<Duration> sleeps;
};

TEST(TokenBucket, ConcurrentWaitersEachReserveTheirOwnSlot) {
  FrozenClock clock;
  TokenBucket bucket(100, 1, clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { bucket.Accept(); });
  for (auto& t : threads) t.join();
  // One token from the burst, then slots 10 ms apart, whatever order the threads came in.
  std::vector<long> ms;
  // Read without the lock, which is fine once the threads are joined. Rounding absorbs the
  // fraction lost when the bucket turns floating-point seconds into clock ticks.
  for (auto d : clock.sleeps)
    ms.push_back(std::chrono::round<std::chrono::milliseconds>(d).count());
  std::sort(ms.begin(), ms.end());
  EXPECT_EQ(ms, (std::vector<long>{0, 10, 20, 30, 40, 50, 60, 70}));
}

}  // namespace
}  // namespace platform::kube

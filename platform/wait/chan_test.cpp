#include "platform/wait/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait/task.h"

namespace platform::wait {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Offers v until a receiver that is (or is about to be) waiting takes it.
template <class T>
void OfferUntilTaken(const Chan<T>& ch, const T& v) {
  while (!ch.Offer(v)) std::this_thread::yield();
}

TEST(ChanTest, ASendWaitsForItsReceiverAndHandsTheValueOver) {
  Chan<std::string> ch;
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = static_cast<int>(ch.Send("first")); });
  std::optional<std::string> got = ch.Receive();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "first");
  EXPECT_EQ(sent, static_cast<int>(Sent::kTaken));
}

TEST(ChanTest, ASendNobodyTakesEndsWithItsContextAndIsNotDeliveredLater) {
  Chan<int> ch;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> sent{-1};
  std::thread sender([&, ctx = ctx] { sent = static_cast<int>(ch.Send(ctx, 1)); });
  cancel();
  sender.join();
  EXPECT_EQ(sent, static_cast<int>(Sent::kDone));
  // The withdrawn value is gone: a later receive sees the next send only.
  std::thread next([&] { ch.Send(2); });
  EXPECT_EQ(ch.Receive(), 2);
  next.join();
  // A context that has ended is checked before a waiting receiver.
  std::thread receiver([&] { ch.Receive(); });
  EXPECT_EQ(ch.Send(ctx, 3), Sent::kDone);
  OfferUntilTaken(ch, 4);
  receiver.join();
}

TEST(ChanTest, OfferReachesOnlyAWaitingReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.Offer(1));  // nobody waits
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive(); });
  OfferUntilTaken(ch, 2);
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(ChanTest, CloseEndsReceivesAndSendsWaitingAndLater) {
  Chan<int> ch;
  std::optional<int> got = 99;
  std::thread receiver([&] { got = ch.Receive(); });
  // The receiver sees the close whether it waited before it or came after.
  while (!ch.Closed()) {
    std::this_thread::yield();
    ch.Close();
  }
  receiver.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(ch.Close());  // closed once
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.Send(1), Sent::kClosed);
  EXPECT_FALSE(ch.Offer(1));
  EXPECT_EQ(Select(ch).woke, Woke::kClosed);

  Chan<int> other;
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = static_cast<int>(other.Send(Context::Background(), 5)); });
  while (sent == -1) {
    other.Close();
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(sent, static_cast<int>(Sent::kClosed));
}

TEST(ChanTest, CopiesAreOneChannel) {
  Chan<int> a;
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Chan<int>());
  std::thread sender([b] { b.Send(3); });
  EXPECT_EQ(a.Receive(), 3);
  sender.join();
  b.Close();
  EXPECT_TRUE(a.Closed());
}

TEST(SelectTest, TimerOnADrivenClock) {
  ManualClock clock;
  Chan<int> ch;
  Timer t(clock);
  t.Reset(1s);
  std::optional<Selected<int>> got;
  std::thread waiter([&] { got = Select(ch, {.timer = &t}); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(999ms);
  // Woken but not due: it sleeps again.
  while (clock.Sleepers() == 0) std::this_thread::yield();
  EXPECT_FALSE(got.has_value());
  clock.Advance(1ms);
  EXPECT_EQ(clock.Sleepers(), 0) << "a wait the clock woke still counts as asleep";
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->woke, Woke::kTimer);
  EXPECT_FALSE(t.Armed());
  // A timer due already fires at once; a disarmed one never does.
  t.Reset(0s);
  EXPECT_EQ(Select({.timer = &t}), Woke::kTimer);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(Select(ch, {.done = &ctx, .timer = &t}).woke, Woke::kDone);
  // Durations beyond the clock's range hold at its ends instead of wrapping round.
  t.Reset(Clock::Duration::max());
  EXPECT_GT(t.Deadline(), clock.Now());
  t.Reset(Clock::Duration::min());
  EXPECT_LT(t.Deadline(), clock.Now());
  EXPECT_EQ(Select({.timer = &t}), Woke::kTimer);
  Ticker slow(Clock::Duration::max(), clock);
  EXPECT_GT(slow.Next(), clock.Now());
}

TEST(SelectTest, AValueWaitingWinsOverAnotherCaseReady) {
  Chan<int> ch;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  std::thread sender([&] { ch.Send(8); });
  // Until the sender waits, the context ends the select; then the value is taken.
  Selected<int> got{Woke::kDone, std::nullopt};
  while (got.woke == Woke::kDone) got = Select(ch, {.done = &ctx});
  sender.join();
  EXPECT_EQ(got.woke, Woke::kReceived);
  EXPECT_EQ(got.value, 8);
}

TEST(SelectTest, ContextEndWakesAWaitingSelect) {
  Chan<int> ch;
  auto [ctx, cancel] = Context::Background().WithTimeout(10ms);
  EXPECT_EQ(Select(ch, {.done = &ctx}).woke, Woke::kDone);
  EXPECT_EQ(Select({.done = &ctx}), Woke::kDone);
  cancel();
}

TEST(SelectTest, TickerTicksEveryPeriodAndCollapsesMissedTicks) {
  ManualClock clock;
  Ticker ticker(1s, clock);
  const auto start = clock.Now();
  EXPECT_EQ(ticker.Next(), start + 1s);
  clock.Advance(1s);
  EXPECT_EQ(Select({.ticker = &ticker}), Woke::kTicker);
  EXPECT_EQ(ticker.Next(), start + 2s);
  // Three periods and a half pass unobserved: one tick, the next on the period's grid.
  clock.Advance(3500ms);
  EXPECT_EQ(Select({.ticker = &ticker}), Woke::kTicker);
  EXPECT_EQ(ticker.Next(), start + 5s);
  // The earlier of a timer and a ticker on one clock wakes the select.
  Timer t(clock);
  t.Reset(200ms);
  std::optional<Woke> got;
  std::thread waiter([&] { got = Select({.timer = &t, .ticker = &ticker}); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(200ms);
  waiter.join();
  EXPECT_EQ(got, Woke::kTimer);
  ticker.Stop();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(Select({.done = &ctx, .ticker = &ticker}), Woke::kDone);
}

// Senders and receivers that give up by their own deadlines, on timers and contexts of a few
// microseconds, race with the handing over of values: every value a send reports taken was
// received exactly once, and no other.
TEST(ChanStressTest, EveryTakenValueIsReceivedOnceWhateverEndsTheWaits) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 2000;
  Chan<int> ch;
  std::atomic<long> taken_sum{0}, taken{0}, received_sum{0}, received{0};
  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int v = s * kPerSender + i + 1;
        auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::microseconds(i % 7 * 20));
        if (ch.Send(ctx, v) == Sent::kTaken) {
          taken += 1;
          taken_sum += v;
        }
        cancel();
        if (i % 5 == 0 && ch.Offer(-v)) {
          taken += 1;
          taken_sum += -v;
        }
      }
      if (--senders_left == 0) ch.Close();
    });
  for (int r = 0; r < kReceivers; ++r)
    threads.emplace_back([&, r] {
      Timer t;
      for (int i = 0;; ++i) {
        t.Reset(std::chrono::microseconds((i + r) % 5 * 30));
        Selected<int> got = Select(ch, {.timer = &t});
        if (got.woke == Woke::kClosed) return;
        if (got.woke == Woke::kReceived) {
          received += 1;
          received_sum += *got.value;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(received.load(), taken.load());
  EXPECT_EQ(received_sum.load(), taken_sum.load());
}

TEST(TaskTest, RunningTasksCountsUntilTheFunctionAndWhatItHeldAreGone) {
  const int before = RunningTasks();
  Chan<int> go, done;
  Go([go, done] {
    go.Receive();
    done.Close();
  });
  EXPECT_EQ(RunningTasks(), before + 1);
  go.Send(1);
  EXPECT_EQ(done.Receive(), std::nullopt);
  while (RunningTasks() != before) std::this_thread::yield();
}

}  // namespace
}  // namespace platform::wait

#include "platform/buildengine/session/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace platform::buildengine::session {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own; a run that has not ended after a minute is a deadlock, and the
// process stops there (the blocked thread could not be joined).
void EndsWithoutDeadlock(const std::function<void()>& fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the call has not returned after a minute\n");
    std::fflush(stderr);
    std::_Exit(2);
  }
  done.get();
}

// Busy work of n steps that keeps the processor: a yield would hand it to any other runnable
// thread for its whole slice, which on a loaded machine makes a round last many milliseconds.
void Spin(int n) {
  for (int i = 0; i < n; ++i) asm volatile("" ::: "memory");
}

// A cancellation on one thread races the end of the scope that registered a callback on another,
// the way a client's cancel races the return of the call it cancels: the callback touches an
// object of that scope. After the registration's destructor has returned, the callback neither
// runs nor is still running, so the object it touches outlives every use. The rounds go on
// until both orders have occurred, so that the race was run and not one side of it only.
TEST(CancelCallbackTest, EndOfTheRegisteringScopeWaitsForARunningCallback) {
  constexpr int kRounds = 5000;         // at least
  constexpr int kMostRounds = 1000000;  // one order alone after these is a fault of the test
  int rounds = 0, ran = 0, late = 0, running_at_end = 0;
  for (; rounds < kMostRounds && (rounds < kRounds || ran == 0 || ran == rounds); ++rounds) {
    CancelToken token;
    std::atomic<bool> go{false};
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    std::thread canceller([&] {
      go.wait(false);
      token.Cancel();
    });
    int calls_at_end;
    {
      std::vector<int> touched(64, 0);  // on the heap: a use after its end is one after free
      CancelCallback on_cancel(token, [&] {
        inside = true;
        for (int i = 0; i < 64; ++i) touched[i] += i;
        Spin(200);
        inside = false;
        ++calls;
      });
      go = true;
      go.notify_one();
      // Spreads the end of the scope over the window in which Cancel takes the callback.
      Spin((rounds % 97) * 64);
    }  // on_cancel ends first (declared last), then touched
    running_at_end += inside.load() ? 1 : 0;
    calls_at_end = calls.load();
    canceller.join();
    ran += calls.load() > 0 ? 1 : 0;
    late += calls.load() != calls_at_end ? 1 : 0;
  }
  EXPECT_EQ(running_at_end, 0)
      << "rounds in which the callback still ran after its registration ended";
  EXPECT_EQ(late, 0) << "rounds in which the callback started after its registration ended";
  EXPECT_GT(ran, 0) << rounds << " rounds";
  EXPECT_LT(ran, rounds) << rounds << " rounds";
}

// The same order without a race: the scope ends while the callback is known to run.
TEST(CancelCallbackTest, DestructorReturnsAfterTheCallbackOnAnotherThread) {
  CancelToken token;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::optional<CancelCallback> on_cancel;
  on_cancel.emplace(token, [&] {
    entered.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.Cancel(); });
  entered.get_future().wait();
  on_cancel.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

// A callback that ends a registration on the thread that runs it: its own, directly or through
// another token's callback further down, does not wait for itself.
TEST(CancelCallbackTest, ACallbackMayEndItsOwnRegistration) {
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {
      {"its CancelCallback destroyed",
       [] {
         CancelToken token;
         std::optional<CancelCallback> self;
         int calls = 0;
         self.emplace(token, [&] {
           ++calls;
           self.reset();
         });
         token.Cancel();
         EXPECT_FALSE(self.has_value());
         EXPECT_EQ(calls, 1);
       }},
      {"its handle removed",
       [] {
         CancelToken token;
         int handle = 0, calls = 0;
         handle = token.OnCancel([&] {
           ++calls;
           token.Remove(handle);
         });
         token.Cancel();
         token.Remove(handle);
         EXPECT_EQ(calls, 1);
       }},
      {"through a child token cancelled by it",
       [] {
         // The parent's callback cancels the child; the child's callback ends the parent's
         // registration, whose callback is still on the stack of this thread.
         CancelToken parent, child;
         int handle = parent.OnCancel([child] { child.Cancel(); });
         bool removed = false;
         child.OnCancel([&] {
           parent.Remove(handle);
           removed = true;
         });
         parent.Cancel();
         EXPECT_TRUE(removed);
         EXPECT_TRUE(child.Cancelled());
       }},
      {"the last copy of the token ends with it",
       [] {
         auto* token = new CancelToken;
         int calls = 0;
         token->OnCancel([&] {
           ++calls;
           delete token;
         });
         token->OnCancel([&] { ++calls; });
         token->Cancel();
         EXPECT_EQ(calls, 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndsWithoutDeadlock(c.run);
  }
}

// A registration ended by an earlier callback, before its own turn, is not run.
TEST(CancelCallbackTest, ARegistrationEndedBeforeItsTurnDoesNotRun) {
  CancelToken token;
  std::optional<CancelCallback> second;
  std::vector<int> order;
  CancelCallback first(token, [&] {
    order.push_back(1);
    second.reset();
  });
  second.emplace(token, [&] { order.push_back(2); });
  CancelCallback third(token, [&] { order.push_back(3); });
  token.Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(CancelCallbackTest, CallbacksRunOnceAndAtOnceAfterCancellation) {
  CancelToken token;
  int early = 0;
  CancelCallback before(token, [&] { ++early; });
  EXPECT_FALSE(token.Cancelled());
  token.Cancel();
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ(early, 1);

  // Registered after the cancellation: runs on this thread before the registration is made, and
  // ending it returns at once.
  const auto self = std::this_thread::get_id();
  std::thread::id ran_on;
  {
    CancelCallback after(token, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, self);
  }
  EXPECT_EQ(token.OnCancel([] {}), 0);
  token.Remove(0);
  // A copy shares the flag.
  CancelToken copy = token;
  EXPECT_TRUE(copy.Cancelled());
}

}  // namespace
}  // namespace platform::buildengine::session

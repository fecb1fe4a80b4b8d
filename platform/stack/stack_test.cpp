#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::stack {
namespace {

constexpr std::size_t kSmallStack = std::size_t{1} << 20;

[[gnu::noinline]] std::uintptr_t Here() {
  int local = 0;
  return reinterpret_cast<std::uintptr_t>(&local);
}

std::uintptr_t Apart(std::uintptr_t a, std::uintptr_t b) { return a > b ? a - b : b - a; }

// Where a frame lies on the last of `nesting` fresh stacks, one on the other; 0 when a move failed.
std::uintptr_t HereOnFreshStacks(int nesting) {
  if (nesting == 0) return Here();
  std::uintptr_t at = 0;
  if (!RunOnFreshStack([&] { at = HereOnFreshStacks(nesting - 1); }, kFreshStackBytes)) return 0;
  return at;
}

// What a walk saw of its stacks: the moves (a level with more stack left below it than the one
// above it had: fresh stacks may be mapped right below one another, so their frames need not lie
// far apart) and the room each move found, and whether a level ran on another thread than the
// first.
struct Trace {
  std::thread::id thread = std::this_thread::get_id();
  std::size_t last_left = 0;
  int moves = 0;
  std::size_t least_left_after_a_move = SIZE_MAX;
  bool other_thread = false;

  void See() {
    const std::size_t left = Left();
    if (last_left != 0 && left > last_left) {
      ++moves;
      least_left_after_a_move = std::min(least_left_after_a_move, left);
    }
    last_left = left;
    if (std::this_thread::get_id() != thread) other_thread = true;
  }
};

// One level of a walk with a frame of about 4 KiB, as sanitizers make the frames of a decoder.
int Walk(int level, int levels, Trace* trace = nullptr) {
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), level & 0x7f, sizeof frame);
  if (trace) trace->See();
  if (level == levels) return frame[level % sizeof frame];
  return OnStack([&] { return Walk(level + 1, levels, trace) + (frame[0] == (level & 0x7f) ? 0 : 1); },
                 [] { return -1; });
}

std::atomic<int> fresh_stacks{0};

// A fresh stack of 8 MiB on a thread of its own, counted.
bool ThreadRunner(const std::function<void()>& fn) {
  ++fresh_stacks;
  return RunOnThread(fn, std::size_t{8} << 20);
}

bool RefusingRunner(const std::function<void()>&) { return false; }

class ScopedRunner {
 public:
  explicit ScopedRunner(FreshStackRunner r) : before_(SetFreshStackRunner(r)) {}
  ~ScopedRunner() { SetFreshStackRunner(before_); }

 private:
  FreshStackRunner before_;
};

// The runners a walk may move with: the stack-switching one of the library (nullptr) and one
// that starts a thread, as a test may install.
struct RunnerCase {
  const char* name;
  FreshStackRunner runner;
  bool same_thread;
  std::size_t fresh_bytes;  // what a fresh stack of the runner holds
};
const RunnerCase kRunners[] = {
    {"switching stacks on this thread", nullptr, true, kFreshStackBytes},
    {"a thread each", &ThreadRunner, false, std::size_t{8} << 20},
};

// Runs check(c) for every runner c with that runner installed and the count of fresh stacks at 0.
template <typename F>
void ForEachRunner(F&& check) {
  for (const RunnerCase& c : kRunners) {
    SCOPED_TRACE(c.name);
    fresh_stacks = 0;
    ScopedRunner runner(c.runner);
    check(c);
  }
}

TEST(Stack, LeftIsWhatTheThreadHasBelowTheCaller) {
  std::size_t left = 0;
  ASSERT_TRUE(RunOnThread([&] { left = Left(); }, kSmallStack));
  EXPECT_GT(left, kSmallStack / 2);
  EXPECT_LE(left, kSmallStack);
  // The main thread's stack (8 MiB unless the limit says otherwise) is known as well.
  EXPECT_GT(Left(), kReserve);
  // On a fresh stack it is what that stack has, and the thread's own again once back.
  std::size_t on_fresh = 0, nested = 0;
  ASSERT_TRUE(RunOnThread(
      [&] {
        ASSERT_TRUE(RunOnFreshStack(
            [&] {
              on_fresh = Left();
              ASSERT_TRUE(RunOnFreshStack([&] { nested = Left(); }, kFreshStackBytes));
            },
            kFreshStackBytes));
        left = Left();
      },
      kSmallStack));
  for (const std::size_t got : {on_fresh, nested}) {
    EXPECT_GT(got, kFreshStackBytes - (std::size_t{64} << 10));
    EXPECT_LE(got, kFreshStackBytes);
  }
  EXPECT_GT(left, kSmallStack / 2);
  EXPECT_LE(left, kSmallStack);
}

TEST(Stack, DeepWalkHoldsOnASmallStack) {
  // 20,000 levels of 4 KiB are 80 MiB: on a thread of 1 MiB the walk moves on to fresh stacks
  // as it runs short, each of which it fills before it moves again, and gives the same result as
  // a shallow one.
  const int levels = 20000;
  for (const RunnerCase& c : kRunners) {
    SCOPED_TRACE(c.name);
    fresh_stacks = 0;
    int got = -2;
    Trace trace;
    {
      ScopedRunner runner(c.runner);
      ASSERT_TRUE(RunOnThread(
          [&] {
            trace.thread = std::this_thread::get_id();
            got = Walk(0, levels, &trace);
          },
          kSmallStack));
    }
    EXPECT_EQ(got, levels & 0x7f);
    EXPECT_EQ(trace.other_thread, !c.same_thread);
    EXPECT_GE(trace.moves, 5);
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer a walk moves on once it has used kSanitizedStackSpan of a stack.
    EXPECT_LE(trace.moves, 24 * static_cast<int>(kFreshStackBytes / kSanitizedStackSpan));
#else
    EXPECT_LE(trace.moves, 24);
#endif
    EXPECT_GT(trace.least_left_after_a_move, c.fresh_bytes - (std::size_t{64} << 10));
    if (!c.same_thread) {
      EXPECT_EQ(fresh_stacks.load(), trace.moves);
    }
  }
  // A shallow walk stays where it is.
  Trace trace;
  EXPECT_EQ(Walk(0, 10, &trace), 10);
  EXPECT_EQ(trace.moves, 0);
}

TEST(Stack, WithoutAFreshStackTheWalkGivesTheFallback) {
  ScopedRunner runner(&RefusingRunner);
  int got = 0;
  ASSERT_TRUE(RunOnThread([&] { got = Walk(0, 4000); }, kSmallStack)) << "the test's own thread";
  EXPECT_LT(got, 0);
}

// Runs fn on a new small thread below a frame that took all but the reserve of its stack.
bool RunBelowAFullFrame(const std::function<void()>& fn) {
  return RunOnThread(
      [&] {
        volatile char fill[kSmallStack - kReserve];
        fill[0] = 1;
        fn();
        if (fill[0] != 1) std::abort();
      },
      kSmallStack);
}

// Below a frame that took all but the reserve of a small stack: whether the stack is short there,
// and what walks started there give.
[[gnu::noinline]] void BelowAFullFrame(bool& was_short, std::string& text, int& ran) {
  was_short = Short();
  text = OnStack([] { return std::string(1000, 'x'); }, [] { return std::string(); });
  OnStack([&] { ++ran; }, [] {});
}

TEST(Stack, ResultsComeBackFromAFreshStack) {
  // Past its reserve the walk's result is moved out of the fresh stack; one without a result
  // runs there too.
  ForEachRunner([](const RunnerCase& c) {
    std::string text;
    int ran = 0;
    bool was_short = false;
    ASSERT_TRUE(RunBelowAFullFrame([&] { BelowAFullFrame(was_short, text, ran); }));
    EXPECT_TRUE(was_short);
    EXPECT_EQ(text, std::string(1000, 'x'));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(fresh_stacks.load(), c.same_thread ? 0 : 2);
  });
}

// A walk that throws on a fresh stack throws where it was called: an exception must not end the
// fresh stack's thread or loop (and with it the process).
[[gnu::noinline]] int ThrowBelowAFullFrame() {
  return OnStack([]() -> int { throw std::runtime_error("from below"); }, [] { return 0; });
}

TEST(Stack, AnExceptionComesBackFromAFreshStack) {
  ForEachRunner([](const RunnerCase& c) {
    std::string caught;
    ASSERT_TRUE(RunBelowAFullFrame([&] {
      try {
        ThrowBelowAFullFrame();
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
    }));
    EXPECT_EQ(caught, "from below");
    EXPECT_EQ(fresh_stacks.load(), c.same_thread ? 0 : 1);
  });
  // Through two fresh stacks at once, and the stacks serve the next calls as before.
  const std::uintptr_t before = HereOnFreshStacks(2);
  std::string caught;
  for (int round = 0; round < 3; ++round) {
    try {
      RunOnFreshStack([] { RunOnFreshStack([] { throw std::runtime_error("two down"); }, kFreshStackBytes); },
                      kFreshStackBytes);
    } catch (const std::runtime_error& e) {
      caught += e.what();
    }
  }
  EXPECT_EQ(caught, "two downtwo downtwo down");
  EXPECT_EQ(HereOnFreshStacks(2), before);
}

thread_local int marked = 0;

// How deep fn's stack is used: n frames of 64 KiB each.
[[gnu::noinline]] int UseStack(int n) {
  volatile char frame[64 << 10];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  if (n == 0) return frame[0];
  return UseStack(n - 1) + frame[sizeof frame - 1];
}

// A walk moved to a fresh stack goes on on the caller's thread: a document whose many siblings
// each start on one costs a switch of stacks apiece, not a thread.
TEST(FreshStackTest, RunsOnThisThreadOnStacksOfItsOwn) {
  constexpr std::size_t kBytes = 16u << 20;
  const std::thread::id caller = std::this_thread::get_id();
  const std::uintptr_t outside = Here();
  std::uintptr_t inside = 0, nested = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(RunOnFreshStack(
      [&] {
        ran_on = std::this_thread::get_id();
        inside = Here();
        marked = 1;
        // One inside another takes a stack of its own, and may use most of it.
        ASSERT_TRUE(RunOnFreshStack(
            [&] {
              nested = Here();
              EXPECT_EQ(UseStack(200), 201);
            },
            kBytes));
      },
      kBytes));
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(marked, 1);
  EXPECT_GT(Apart(inside, outside), kBytes / 2);
  EXPECT_GT(Apart(nested, inside), kBytes / 2);

  // Many in a row: the stacks are kept, each call a switch.
  int calls = 0;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(RunOnFreshStack([&] { ++calls; }, kBytes));
  EXPECT_EQ(calls, 100000);

  // Each thread has stacks of its own.
  std::thread other([&] { EXPECT_TRUE(RunOnFreshStack([] { EXPECT_EQ(UseStack(100), 101); }, kBytes)); });
  other.join();
}

TEST(FreshStackTest, AStackIsTheSizeAskedForOrNone) {
  // A kept stack too small for the next call at its nesting is replaced by one that fits.
  std::thread([] {
    std::size_t small = 0, large = 0;
    ASSERT_TRUE(RunOnFreshStack([&] { small = Left(); }, std::size_t{256} << 10));
    ASSERT_TRUE(RunOnFreshStack(
        [&] {
          large = Left();
          EXPECT_EQ(UseStack(200), 201);
        },
        std::size_t{16} << 20));
    EXPECT_LE(small, std::size_t{256} << 10);
    EXPECT_GT(large, std::size_t{15} << 20);
  }).join();
  // No room for the stack asked for: nothing runs, and the next call finds its stack as before.
  bool ran = false;
  EXPECT_FALSE(RunOnFreshStack([&] { ran = true; }, std::size_t{1} << 60));
  EXPECT_FALSE(RunOnFreshStack([&] { ran = true; }, SIZE_MAX));
  EXPECT_FALSE(ran);
  const std::uintptr_t first = HereOnFreshStacks(1);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(HereOnFreshStacks(1), first) << "one stack kept for the calls of one nesting";
  EXPECT_EQ(OnFreshStack([] { return 7; }, [] { return 0; }), 7);
}

}  // namespace
}  // namespace platform::stack

#include "platform/rtype/stack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace platform::rtype {
namespace {

thread_local int marked = 0;

// How deep fn's stack is used: n frames of 64 KiB each.
[[gnu::noinline]] int UseStack(int n) {
  volatile char frame[64 << 10];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  if (n == 0) return frame[0];
  return UseStack(n - 1) + frame[sizeof frame - 1];
}

std::uintptr_t Here() {
  int local = 0;
  return reinterpret_cast<std::uintptr_t>(&local);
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
  auto apart = [](std::uintptr_t a, std::uintptr_t b) { return a > b ? a - b : b - a; };
  EXPECT_GT(apart(inside, outside), kBytes / 2);
  EXPECT_GT(apart(nested, inside), kBytes / 2);

  // Many in a row: the stacks are kept, each call a switch.
  int calls = 0;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(RunOnFreshStack([&] { ++calls; }, kBytes));
  EXPECT_EQ(calls, 100000);

  // Each thread has stacks of its own.
  std::thread other([&] { EXPECT_TRUE(RunOnFreshStack([] { EXPECT_EQ(UseStack(100), 101); }, kBytes)); });
  other.join();
}

}  // namespace
}  // namespace platform::rtype

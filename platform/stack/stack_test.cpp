#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::stack {
namespace {

constexpr std::size_t kSmallStack = std::size_t{1} << 20;

// One level of a walk with a frame of about 4 KiB, as sanitizers make the frames of a decoder.
int Walk(int level, int levels) {
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), level & 0x7f, sizeof frame);
  if (level == levels) return frame[level % sizeof frame];
  return OnStack([&] { return Walk(level + 1, levels) + (frame[0] == (level & 0x7f) ? 0 : 1); },
                 [] { return -1; });
}

std::atomic<int> fresh_stacks{0};

bool CountingRunner(const std::function<void()>& fn) {
  ++fresh_stacks;
  std::thread t(fn);
  t.join();
  return true;
}

bool RefusingRunner(const std::function<void()>&) { return false; }

class ScopedRunner {
 public:
  explicit ScopedRunner(FreshStackRunner r) : before_(SetFreshStackRunner(r)) {}
  ~ScopedRunner() { SetFreshStackRunner(before_); }

 private:
  FreshStackRunner before_;
};

TEST(Stack, LeftIsWhatTheThreadHasBelowTheCaller) {
  std::size_t left = 0;
  ASSERT_TRUE(RunOnThread([&] { left = Left(); }, kSmallStack));
  EXPECT_GT(left, kSmallStack / 2);
  EXPECT_LE(left, kSmallStack);
  // The main thread's stack (8 MiB unless the limit says otherwise) is known as well.
  EXPECT_GT(Left(), kReserve);
}

TEST(Stack, DeepWalkHoldsOnASmallStack) {
  // 4,000 levels of 4 KiB are 16 MiB: on a thread of 1 MiB the walk moves on to fresh stacks as
  // it runs short, and gives the same result as a shallow one.
  const int levels = 4000;
  int got = -2;
  fresh_stacks = 0;
  {
    ScopedRunner runner(&CountingRunner);
    ASSERT_TRUE(RunOnThread([&] { got = Walk(0, levels); }, kSmallStack));
  }
  EXPECT_EQ(got, levels & 0x7f);
  // The first move comes once the small stack runs short, and each fresh thread of std::thread
  // (8 MiB) holds well over a thousand levels.
  EXPECT_GE(fresh_stacks.load(), 1);
  EXPECT_LE(fresh_stacks.load(), 16);
  // A shallow walk stays where it is.
  fresh_stacks = 0;
  {
    ScopedRunner runner(&CountingRunner);
    EXPECT_EQ(Walk(0, 10), 10);
  }
  EXPECT_EQ(fresh_stacks.load(), 0);
}

TEST(Stack, WithoutAThreadTheWalkGivesTheFallback) {
  ScopedRunner runner(&RefusingRunner);
  int got = 0;
  ASSERT_TRUE(RunOnThread([&] { got = Walk(0, 4000); }, kSmallStack)) << "the test's own thread";
  EXPECT_LT(got, 0);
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
  fresh_stacks = 0;
  ScopedRunner runner(&CountingRunner);
  std::string text;
  int ran = 0;
  bool was_short = false;
  ASSERT_TRUE(RunOnThread(
      [&] {
        volatile char fill[kSmallStack - kReserve];
        fill[0] = 1;
        BelowAFullFrame(was_short, text, ran);
        ran += fill[0];
      },
      kSmallStack));
  EXPECT_TRUE(was_short);
  EXPECT_EQ(text, std::string(1000, 'x'));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(fresh_stacks.load(), 2);
}

// A walk that throws on a fresh stack throws where it was called: an exception must not end the
// helper thread (and with it the process).
[[gnu::noinline]] int ThrowBelowAFullFrame() {
  return OnStack([]() -> int { throw std::runtime_error("from below"); }, [] { return 0; });
}

TEST(Stack, AnExceptionComesBackFromAFreshStack) {
  fresh_stacks = 0;
  ScopedRunner runner(&CountingRunner);
  std::string caught;
  ASSERT_TRUE(RunOnThread(
      [&] {
        volatile char fill[kSmallStack - kReserve];
        fill[0] = 1;
        try {
          ThrowBelowAFullFrame();
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        caught += fill[0] == 1 ? "" : "?";
      },
      kSmallStack));
  EXPECT_EQ(caught, "from below");
  EXPECT_EQ(fresh_stacks.load(), 1);
}

}  // namespace
}  // namespace platform::stack

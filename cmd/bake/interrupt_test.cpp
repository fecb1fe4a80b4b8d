// Interrupts of a bake with real signals sent to this process: the first cancels the bake's
// context, a second ends the process at once, and the process can end by the signal it got.

#include "cmd/bake/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace cmd::bake {
namespace {

bool WaitCancelled(const Interrupts& i) {
  for (int n = 0; n < 500 && !i.Ctx().Cancelled(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return i.Ctx().Cancelled();
}

void (*Handler(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

class InterruptsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptsTest, FirstSignalCancelsTheContextThenTheHandlersAreBack) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(Handler(sig), SIG_DFL);
    {
      Interrupts interrupts;
      EXPECT_FALSE(interrupts.Ctx().Cancelled());
      EXPECT_EQ(interrupts.Received(), 0);
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_TRUE(WaitCancelled(interrupts));
      EXPECT_EQ(interrupts.Received(), sig);
    }
    EXPECT_EQ(Handler(sig), SIG_DFL);
  }
  // Nothing received: nothing cancelled.
  Interrupts quiet;
  EXPECT_FALSE(quiet.Ctx().Cancelled());
}

TEST_F(InterruptsTest, AnIgnoredSignalStaysIgnored) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ign, &old), 0);
  {
    Interrupts interrupts;
    EXPECT_EQ(Handler(SIGINT), SIG_IGN);
    EXPECT_NE(Handler(SIGTERM), SIG_DFL);
  }
  EXPECT_EQ(Handler(SIGINT), SIG_IGN);
  ::sigaction(SIGINT, &old, nullptr);
}

TEST_F(InterruptsTest, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        Interrupts interrupts;
        ::kill(::getpid(), SIGTERM);
        if (!WaitCancelled(interrupts)) std::_Exit(3);
        ::kill(::getpid(), SIGINT);
        ::sleep(10);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(InterruptsTest, TheProcessEndsByTheSignalAfterItsExitWork) {
  EXPECT_EXIT(
      {
        ExitBySignalAtExit(SIGTERM);
        std::exit(1);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // Without a signal the status stays.
  EXPECT_EXIT(std::exit(1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace cmd::bake

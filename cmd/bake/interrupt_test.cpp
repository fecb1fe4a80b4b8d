// Interrupts of a bake with real signals sent to this process: the first cancels the bake's
// context, a second ends the process at once, and the process can end by the signal it got.

#include "cmd/bake/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/slog/logger.h"
#include "platform/testing/broken_output.h"
#include "platform/testing/log.h"
#include "platform/testing/signals.h"
#include "platform/testing/testing.h"

namespace cmd::bake {
namespace {

bool WaitCancelled(const Interrupts& i) {
  for (int n = 0; n < 500 && !i.Ctx().Cancelled(); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return i.Ctx().Cancelled();
}

void (*Handler(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// Each test starts with the three signals at their default action, as a bake in a terminal does,
// whatever the test program inherited (a background job of a script has SIGINT ignored); what
// it inherited is back after the test.
class InterruptsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

 private:
  platform::testing::DefaultStopSignals signals_;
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

// A signal ignored when the bake starts stays ignored, and the bake says so once at its start
// for an interrupt or a termination (a hang-up ignored is what nohup asks for).
TEST_F(InterruptsTest, AnIgnoredSignalStaysIgnoredAndIsNamed) {
  const std::string int_warning =
      "SIGINT was ignored when the bake started and stays ignored: Ctrl-C will not stop the bake";
  const std::string term_warning =
      "msg=\"SIGTERM was ignored when the bake started and stays ignored: it will not stop the "
      "bake\" signal=SIGTERM";
  struct Case {
    std::vector<int> ignored;
    std::vector<std::string> warnings;
  };
  for (const auto& c : std::vector<Case>{
           {{SIGINT}, {"msg=\"" + int_warning + "; SIGTERM still does\" signal=SIGINT"}},
           {{SIGTERM}, {term_warning}},
           {{SIGINT, SIGTERM}, {"msg=\"" + int_warning + "\" signal=SIGINT", term_warning}},
           {{SIGHUP}, {}},
           {{}, {}},
       }) {
    SCOPED_TRACE(c.warnings.size());
    struct sigaction ign {
    }, old[3]{};
    ign.sa_handler = SIG_IGN;
    for (size_t i = 0; i < c.ignored.size(); ++i)
      ASSERT_EQ(::sigaction(c.ignored[i], &ign, &old[i]), 0);
    {
      platform::testing::CapturedLog log;
      Interrupts interrupts;
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const bool ignored = std::find(c.ignored.begin(), c.ignored.end(), sig) != c.ignored.end();
        EXPECT_EQ(Handler(sig) == SIG_IGN, ignored) << sig;
      }
      std::vector<std::string> lines;
      std::istringstream in(log.str());
      for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find("msg=")));
      EXPECT_EQ(lines, c.warnings);
    }
    for (size_t i = 0; i < c.ignored.size(); ++i) {
      EXPECT_EQ(Handler(c.ignored[i]), SIG_IGN);
      ::sigaction(c.ignored[i], &old[i], nullptr);
    }
  }
}

// A signal while the log's reader takes nothing: the context is cancelled all the same, a thread
// held at a record returns, and the interrupt's notice follows that record to the log once its
// reader reads again.
TEST_F(InterruptsTest, AStalledLogKeepsNoSignalFromStoppingTheBake) {
  EXPECT_TRUE(
      platform::testing::RunInChild([] {
        ::alarm(60);  // a write held for good fails the row instead of hanging it
        platform::testing::StalledPipe pipe;
        namespace slog = platform::slog;
        slog::SetDefault(slog::Logger(slog::NewTextHandler(
            {.level = slog::LevelInfo,
             .writer = slog::NewFdWriter(::dup(pipe.write_end()), "standard output")})));
        Interrupts interrupts;
        std::thread held(
            [] { slog::Info("Building Lumora Sysprep layer", "image", std::string(8192, 'x')); });
        while (!pipe.Full()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(::getpid(), SIGTERM);
        if (!WaitCancelled(interrupts)) {
          held.detach();
          return false;
        }
        held.join();
        const std::string said =
            "msg=\"interrupted: stopping the bake after its clean-ups (a second signal stops at "
            "once)\" signal=SIGTERM";
        const std::string log = pipe.ReadUntil([&](std::string_view got) {
          const auto at = got.find(said);
          return at != std::string_view::npos && got.find('\n', at) != std::string_view::npos;
        });
        const auto record = log.find("msg=\"Building Lumora Sysprep layer\""),
                   notice = log.find(said);
        return record != std::string::npos && notice != std::string::npos && record < notice;
      }).ok);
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

/*
 * Checks the text that the logger writes to the console and to its file. The fixture points the
 * shared writer at two string streams, so each test sets the level variable first, then builds a
 * logger, logs, and compares exact output. Err() drains the error stream on each call, while out_
 * keeps growing through a test.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace runtimelog {
namespace {

class RuntimeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetWriter() = Writer();
    GetWriter().SetStdout(&out_);
    GetWriter().SetStderr(&err_);
  }
  void TearDown() override {
    // The environment belongs to the process, so a level left set here would reach the next test.
    unsetenv("OZV_CLI_LOG_LEVEL");
    // Drops the writer's pointers to out_ and err_, which die with the fixture.
    GetWriter() = Writer();
  }
  std::string Err() {
    std::string s = err_.str();
    err_.str("");
    return s;
  }
  std::stringstream out_, err_;
};

TEST_F(RuntimeLogTest, ThresholdFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int32_t highest_shown;
    std::string warning;
  };
  const Case cases[] = {
      {nullptr, 3, ""},
      {"", 3, ""},
      {"7", 7, ""},
      {"0", 0, ""},
      {"-1", 3, "invalid value \"-1\" for OZV_CLI_LOG_LEVEL\n"},
      {"high", 3, "invalid value \"high\" for OZV_CLI_LOG_LEVEL\n"},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("OZV_CLI_LOG_LEVEL", c.value, 1);
    else
      unsetenv("OZV_CLI_LOG_LEVEL");
    ::testing::internal::CaptureStderr();
    // NewLogger reads the variable, and its warning goes to the process's standard error, not to
    // err_; hence the capture around this call.
    Logger l = NewLogger();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << (c.value ? c.value : "unset");
    EXPECT_TRUE(l.V(c.highest_shown).Enabled());
    // The threshold is inclusive: "7" enables V(7) but not V(8), and the rejected "-1" falls back
    // to 3.
    EXPECT_FALSE(l.V(c.highest_shown + 1).Enabled());
  }
}

TEST_F(RuntimeLogTest, IndicatorsAndStreams) {
  setenv("OZV_CLI_LOG_LEVEL", "7", 1);
  Logger l = NewLogger();
  const auto boom = platform::errors::New("boom");
  l.Info("hello");
  l.Warning("careful", "k", 1);
  l.Error(boom, "failed");
  l.Success("done");
  l.Errorf("{} left", 2);
  l.V(8).Info("hidden");
  EXPECT_EQ(Err(), "[i] hello\n[!] careful k=1\n[x] failed: boom\n[ok] done\n[x] 2 left\n");
  l.Outputf("plain {}", "table");
  EXPECT_EQ(out_.str(), "plain table\n");
  EXPECT_EQ(GetLogTypeIndicator("OUTPUT"), "");

  GetWriter().ShowTimestamp(true);
  l.Info("stamped");
  EXPECT_TRUE(std::regex_match(Err(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[i\] stamped\n)")));
  l.Outputf("bare");
  // Outputf lines carry no timestamp even while ShowTimestamp is on.
  EXPECT_EQ(out_.str(), "plain table\nbare\n");
}

// A line holding what a terminal would act on (a server's text in an error, say) reaches the
// console quoted, on standard error as on standard output; the log file keeps it as logged.
TEST_F(RuntimeLogTest, UnprintableLinesReachTheConsoleQuoted) {
  setenv("OZV_CLI_LOG_LEVEL", "7", 1);
  const std::string file = ::testing::TempDir() + "runtime-log-unprintable.log";
  // The file is searched below, so text left by an earlier run could satisfy the search.
  std::remove(file.c_str());
  GetWriter().SetFile(file);
  Logger l = NewLogger();
  l.Error(platform::errors::New("server said \x1b]0;owned\x07"), "failed");
  l.Outputf("row \x1b[2J");
  EXPECT_EQ(Err(), "\"[x] failed: server said \\x1b]0;owned\\a\"\n");
  EXPECT_EQ(out_.str(), "\"row \\x1b[2J\"\n");
  std::ifstream in(file);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("server said \x1b]0;owned\x07"), std::string::npos) << logged;
  std::remove(file.c_str());
}

}  // namespace
}  // namespace runtimelog

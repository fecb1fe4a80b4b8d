#include "pkg/cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/slog/handler.h"
#include "platform/slog/logger.h"
#include "platform/testing/testing.h"

namespace pkg::cmd {
namespace {

namespace slog = platform::slog;

// Runs with the default logger at a given level and our standard output and error sent to
// files, so the test sees what a child printed on them.
class RunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { slog::SetDefault(saved_); }

  void LogAt(slog::Level level) {
    slog::SetDefault(slog::Logger(
        slog::NewTextHandler({.level = level, .writer = slog::NewStreamWriter(log_)})));
  }

  struct Streams {
    std::string out, err;
  };
  template <typename F>
  Streams Capture(F&& f) {
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    int out = open((dir_ + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((dir_ + "/err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out, err}) close(fd);
    return {Slurp(dir_ + "/out"), Slurp(dir_ + "/err")};
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  slog::Logger saved_ = slog::Default();
  std::ostringstream log_;
  platform::testing::TempDir tmp_{"cmd"};
  const std::string dir_ = tmp_.path();
};

TEST_F(RunnerTest, OutputShownOnlyAtDebug) {
  const std::vector<std::string> both = {"-c", "echo to-out; echo to-err >&2"};

  LogAt(slog::LevelInfo);
  auto quiet = Capture([&] { EXPECT_TRUE(QuietRun("sh", both)); });
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  LogAt(slog::LevelDebug);
  auto shown = Capture([&] { EXPECT_TRUE(QuietRun("sh", both)); });
  EXPECT_EQ(shown.out, "to-out\n");
  EXPECT_EQ(shown.err, "to-err\n");

  // Captured output is returned, never shown; standard error is not shown even at DEBUG.
  auto captured = Capture([&] { EXPECT_EQ(OutputRun("sh", both), "to-out"); });
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "");

  // At DEBUG a failing program's standard error was shown as it came: the error says how it
  // ended.
  auto failed = Capture([&] {
    auto st = QuietRun("sh", {"-c", "echo the reason >&2; exit 2"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "exit status 2");
  });
  EXPECT_EQ(failed.err, "the reason\n");
}

TEST_F(RunnerTest, Failures) {
  LogAt(slog::LevelInfo);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"false", {}, "exit status 1"},
      {"sh", {"-c", "echo lost; exit 3"}, "exit status 3"},
      {"sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      // What the program said on standard error ends the error, though it was not shown: its
      // last lines, blank ones left out.
      {"sh", {"-c", "echo out; printf 'cannot open raw.img\\n\\n  \\r\\nbye\\r\\n' >&2; exit 4"},
       "exit status 4; last output:\n  cannot open raw.img\n  bye"},
      {"sh", {"-c", "seq 1 20 >&2; kill -TERM $$"},
       "signal: terminated; last output:\n  11\n  12\n  13\n  14\n  15\n  16\n  17\n  18\n  19\n  20"},
      // Of a long standard error the end is kept, without the line cut at its front.
      {"sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' x >&2; echo >&2; echo the reason >&2; exit 5"},
       "exit status 5; last output:\n  the reason"},
      {"no-such-program-here",
       {},
       R"(exec: "no-such-program-here": executable file not found in $PATH)"},
      {dir_ + "/missing", {}, "fork/exec " + dir_ + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto shown = Capture([&] {
      auto quiet = QuietRun(c.program, c.args);
      ASSERT_FALSE(quiet);
      EXPECT_EQ(quiet.error().Message(), c.error);
      auto output = OutputRun(c.program, c.args);
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().Message(), c.error);
    });
    EXPECT_EQ(shown.out + shown.err, "");
  }

  // A program that leaves a child of its own holding standard error ends the run when it ends:
  // the child's output is no reason to wait for it.
  const auto started = std::chrono::steady_clock::now();
  auto daemonised = QuietRun("sh", {"-c", "echo gone >&2; sleep 20 >&2 & exit 3"});
  ASSERT_FALSE(daemonised);
  EXPECT_EQ(daemonised.error().Message(), "exit status 3; last output:\n  gone");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  auto exit3 = QuietRun("sh", {"-c", "exit 3"});
  ASSERT_FALSE(exit3);
  auto* exit_err = platform::errors::As<ExitError>(exit3.error());
  ASSERT_NE(exit_err, nullptr);
  EXPECT_EQ(exit_err->ExitCode(), 3);
  EXPECT_TRUE(platform::errors::Is(QuietRun("no-such-program-here", {}).error(), ErrNotFound));
}

TEST_F(RunnerTest, ArgumentsReachTheProgramUnchanged) {
  // Nothing here is expanded, split or globbed: there is no shell between us and the program.
  auto out = OutputRun("printf", {"[%s]", "a b", "$(echo hi)", "*", "'q'", "x;y", ""});
  EXPECT_EQ(out, "[a b][$(echo hi)][*]['q'][x;y][]");
}

TEST_F(RunnerTest, OutputIsTrimmed) {
  EXPECT_EQ(OutputRun("printf", {"  \tone\ntwo\n\n"}), "one\ntwo");
  EXPECT_EQ(OutputRun("true", {}), "");
}

TEST_F(RunnerTest, ExtraEnvironmentEntry) {
  ASSERT_EQ(setenv("RUNNER_TEST_VAR", "old", 1), 0);
  LogAt(slog::LevelDebug);
  auto inherited = OutputRun("env", {});
  ASSERT_TRUE(inherited);

  auto none = Capture([&] { EXPECT_TRUE(QuietRunEnv("env", "", {})); });
  EXPECT_EQ(none.out, *inherited + "\n");

  auto added = Capture([&] { EXPECT_TRUE(QuietRunEnv("env", "RUNNER_TEST_VAR=new", {})); });
  std::vector<std::string> matching;
  std::istringstream lines(added.out);
  std::string last;
  for (std::string line; std::getline(lines, line); last = line)
    if (line.starts_with("RUNNER_TEST_VAR=")) matching.push_back(line);
  EXPECT_EQ(matching, std::vector<std::string>{"RUNNER_TEST_VAR=new"});
  EXPECT_EQ(last, "RUNNER_TEST_VAR=new");
  unsetenv("RUNNER_TEST_VAR");
}

TEST_F(RunnerTest, DiscardedAndCombinedRuns) {
  // Even at DEBUG these runs show nothing of the program's output.
  LogAt(slog::LevelDebug);
  const std::vector<std::string> both = {"-c", "echo o1; echo e1 >&2; echo o2"};
  auto shown = Capture([&] {
    EXPECT_TRUE(RunDiscard("sh", both));
    EXPECT_EQ(CombinedOutput("sh", both), "o1\ne1\no2\n");
  });
  EXPECT_EQ(shown.out + shown.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string error, combined_error;
  };
  const std::vector<Case> cases = {
      {{"-c", "echo out; echo err >&2; exit 3"}, "exit status 3; last output:\n  err",
       "exit status 3; last output:\n  out\n  err"},
      {{"-c", "exit 137"}, "exit status 137", "exit status 137"},
      {{"-c", "kill -KILL $$"}, "signal: killed", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto discarded = RunDiscard("sh", c.args);
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error().Message(), c.error);
    auto combined = CombinedOutput("sh", c.args);
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error().Message(), c.combined_error);
  }
  EXPECT_TRUE(platform::errors::Is(CombinedOutput("no-such-program-here", {}).error(), ErrNotFound));
  EXPECT_EQ(RunDiscard(dir_ + "/missing", {}).error().Message(),
            "fork/exec " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace pkg::cmd

#include "pkg/cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
        slog::NewJSONHandler({.level = level, .writer = slog::NewStreamWriter(log_)})));
  }

  // The lines of the programs' output logged since the last call, by stream ("stdout",
  // "stderr"); every line of the log is a JSON object.
  std::map<std::string, std::vector<std::string>> Shown() {
    std::map<std::string, std::vector<std::string>> shown;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object()) << line;
      if (!record.is_object() || record.value("msg", "") != "program output") continue;
      EXPECT_EQ(record.value("level", ""), "DEBUG") << line;
      shown[record.value("stream", "")].push_back(record.value("line", ""));
    }
    log_.str("");
    return shown;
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

  const platform::context::Context bg_ = platform::context::Context::Background();
  slog::Logger saved_ = slog::Default();
  std::ostringstream log_;
  platform::testing::TempDir tmp_{"cmd"};
  const std::string dir_ = tmp_.path();
};

// A program's output is shown only at DEBUG, and then in the bake's log, a record a line with
// its stream: nothing of it reaches our own streams, one of which the log may be (a JSON log
// stays JSON). A line without its line end comes as the program ends; a longer line than a
// record holds comes in pieces.
TEST_F(RunnerTest, OutputShownOnlyAtDebugInTheLog) {
  const std::vector<std::string> both = {"-c", "echo to-out; echo to-err >&2"};
  using Lines = std::map<std::string, std::vector<std::string>>;

  LogAt(slog::LevelInfo);
  auto quiet = Capture([&] { EXPECT_TRUE(QuietRun(bg_, "sh", both)); });
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(Shown(), Lines{});

  LogAt(slog::LevelDebug);
  auto shown = Capture([&] { EXPECT_TRUE(QuietRun(bg_, "sh", both)); });
  EXPECT_EQ(shown.out + shown.err, "");
  EXPECT_EQ(Shown(), (Lines{{"stdout", {"to-out"}}, {"stderr", {"to-err"}}}));

  const std::string piece(16384, 'x');
  shown = Capture([&] {
    EXPECT_TRUE(QuietRun(bg_, "sh",
                         {"-c",
                          "printf 'crlf\\r\\n\\033[2J\\n'; head -c 16390 /dev/zero | tr "
                          "'\\0' x; printf end"}));
  });
  EXPECT_EQ(shown.out + shown.err, "");
  EXPECT_EQ(Shown(), (Lines{{"stdout", {"crlf", "\x1b[2J", piece, "xxxxxxend"}}}));

  // Captured output is returned, never shown; standard error is not shown even at DEBUG.
  auto captured = Capture([&] { EXPECT_EQ(OutputRun(bg_, "sh", both), "to-out"); });
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "");
  EXPECT_EQ(Shown(), Lines{});

  // At DEBUG a failing program's standard error was shown as it came: the error says how it
  // ended.
  auto failed = Capture([&] {
    auto st = QuietRun(bg_, "sh", {"-c", "echo the reason >&2; exit 2"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "exit status 2");
  });
  EXPECT_EQ(failed.out + failed.err, "");
  EXPECT_EQ(Shown(), (Lines{{"stderr", {"the reason"}}}));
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
      {"sh",
       {"-c", "echo out; printf 'cannot open raw.img\\n\\n  \\r\\nbye\\r\\n' >&2; exit 4"},
       "exit status 4; last output:\n  cannot open raw.img\n  bye"},
      {"sh",
       {"-c", "seq 1 20 >&2; kill -TERM $$"},
       "signal: terminated; last output:\n  11\n  12\n  13\n  14\n  15\n  16\n  17\n  18\n  19\n  "
       "20"},
      // Of a long standard error the end is kept, without the line cut at its front.
      {"sh",
       {"-c", "head -c 100000 /dev/zero | tr '\\0' x >&2; echo >&2; echo the reason >&2; exit 5"},
       "exit status 5; last output:\n  the reason"},
      {"no-such-program-here",
       {},
       R"(exec: "no-such-program-here": executable file not found in $PATH)"},
      {dir_ + "/missing", {}, "fork/exec " + dir_ + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto shown = Capture([&] {
      auto quiet = QuietRun(bg_, c.program, c.args);
      ASSERT_FALSE(quiet);
      EXPECT_EQ(quiet.error().Message(), c.error);
      auto output = OutputRun(bg_, c.program, c.args);
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().Message(), c.error);
    });
    EXPECT_EQ(shown.out + shown.err, "");
  }

  // A program that leaves a child of its own holding standard error ends the run when it ends:
  // the child's output is no reason to wait for it.
  const auto started = std::chrono::steady_clock::now();
  auto daemonised = QuietRun(bg_, "sh", {"-c", "echo gone >&2; sleep 20 >&2 & exit 3"});
  ASSERT_FALSE(daemonised);
  EXPECT_EQ(daemonised.error().Message(), "exit status 3; last output:\n  gone");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  auto exit3 = QuietRun(bg_, "sh", {"-c", "exit 3"});
  ASSERT_FALSE(exit3);
  auto* exit_err = platform::errors::As<ExitError>(exit3.error());
  ASSERT_NE(exit_err, nullptr);
  EXPECT_EQ(exit_err->ExitCode(), 3);
  EXPECT_TRUE(platform::errors::Is(QuietRun(bg_, "no-such-program-here", {}).error(), ErrNotFound));
}

TEST_F(RunnerTest, ArgumentsReachTheProgramUnchanged) {
  // Nothing here is expanded, split or globbed: there is no shell between us and the program.
  auto out = OutputRun(bg_, "printf", {"[%s]", "a b", "$(echo hi)", "*", "'q'", "x;y", ""});
  EXPECT_EQ(out, "[a b][$(echo hi)][*]['q'][x;y][]");
}

TEST_F(RunnerTest, OutputIsTrimmed) {
  EXPECT_EQ(OutputRun(bg_, "printf", {"  \tone\ntwo\n\n"}), "one\ntwo");
  EXPECT_EQ(OutputRun(bg_, "true", {}), "");
}

TEST_F(RunnerTest, ExtraEnvironmentEntry) {
  ASSERT_EQ(setenv("RUNNER_TEST_VAR", "old", 1), 0);
  LogAt(slog::LevelDebug);
  auto inherited = OutputRun(bg_, "env", {});
  ASSERT_TRUE(inherited);

  Shown();
  Capture([&] { EXPECT_TRUE(QuietRunEnv(bg_, "env", "", {})); });
  const auto inherited_shown = Shown();
  std::string none;
  for (const auto& line : inherited_shown.at("stdout")) none += line + "\n";
  EXPECT_EQ(none, *inherited + "\n");

  Capture([&] { EXPECT_TRUE(QuietRunEnv(bg_, "env", "RUNNER_TEST_VAR=new", {})); });
  std::vector<std::string> matching;
  std::string last;
  const auto added = Shown();
  for (const auto& line : added.at("stdout")) {
    if (line.starts_with("RUNNER_TEST_VAR=")) matching.push_back(line);
    last = line;
  }
  EXPECT_EQ(matching, std::vector<std::string>{"RUNNER_TEST_VAR=new"});
  EXPECT_EQ(last, "RUNNER_TEST_VAR=new");
  unsetenv("RUNNER_TEST_VAR");
}

TEST_F(RunnerTest, DiscardedAndCombinedRuns) {
  // Even at DEBUG these runs show nothing of the program's output.
  LogAt(slog::LevelDebug);
  const std::vector<std::string> both = {"-c", "echo o1; echo e1 >&2; echo o2"};
  auto shown = Capture([&] {
    EXPECT_TRUE(RunDiscard(bg_, "sh", both));
    EXPECT_EQ(CombinedOutput(bg_, "sh", both), "o1\ne1\no2\n");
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
    auto discarded = RunDiscard(bg_, "sh", c.args);
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error().Message(), c.error);
    auto combined = CombinedOutput(bg_, "sh", c.args);
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error().Message(), c.combined_error);
  }
  EXPECT_TRUE(
      platform::errors::Is(CombinedOutput(bg_, "no-such-program-here", {}).error(), ErrNotFound));
  EXPECT_EQ(RunDiscard(bg_, dir_ + "/missing", {}).error().Message(),
            "fork/exec " + dir_ + "/missing: no such file or directory");
}

// Every kind of run stops when its context is cancelled: the program gets SIGTERM, which it may
// use to clean up, and the run fails with the context's error.
TEST_F(RunnerTest, CancelledContextStopsEveryRun) {
  const std::string ready = dir_ + "/ready", cleaned = dir_ + "/cleaned";
  const std::vector<std::string> args = {"-c", "trap 'echo >" + cleaned + "; exit 1' TERM; echo >" +
                                                   ready + "; while :; do sleep 0.05; done"};
  using Ctx = platform::context::Context;
  struct Case {
    std::string name;
    slog::Level level;
    std::function<platform::errors::Status(const Ctx&)> run;
  };
  auto status = [](auto r) -> platform::errors::Status {
    if (!r) return platform::errors::Fail(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"QuietRun, output dropped", slog::LevelInfo,
       [&](const Ctx& c) { return QuietRun(c, "sh", args); }},
      {"QuietRun, output shown", slog::LevelDebug,
       [&](const Ctx& c) { return QuietRun(c, "sh", args); }},
      {"QuietRunEnv", slog::LevelInfo,
       [&](const Ctx& c) { return QuietRunEnv(c, "sh", "A=b", args); }},
      {"OutputRun", slog::LevelInfo,
       [&](const Ctx& c) { return status(OutputRun(c, "sh", args)); }},
      {"RunDiscard", slog::LevelInfo, [&](const Ctx& c) { return RunDiscard(c, "sh", args); }},
      {"CombinedOutput", slog::LevelInfo,
       [&](const Ctx& c) { return status(CombinedOutput(c, "sh", args)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogAt(c.level);
    std::filesystem::remove(ready);
    std::filesystem::remove(cleaned);
    auto [ctx, cancel] = Ctx::Background().WithCancel();
    std::thread canceller([&, cancel = cancel] {
      platform::testing::Eventually([&] { return std::filesystem::exists(ready); });
      cancel();
    });
    platform::errors::Status st;
    Capture([&] { st = c.run(ctx); });
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::errors::Is(st.error(), platform::context::Canceled()));
    EXPECT_EQ(st.error().Message(), "run \"sh\": context canceled");
    EXPECT_TRUE(std::filesystem::exists(cleaned));
  }
}

// A program stays in our process group, so that a terminal's ^C to the group reaches it with
// us; and when we are killed outright it gets SIGTERM, to clean up and end too.
TEST_F(RunnerTest, ProgramSharesOurInterruptsAndEndsWithUs) {
  const std::string pid_file = dir_ + "/pid", interrupted = dir_ + "/interrupted",
                    cleaned = dir_ + "/cleaned";
  struct Case {
    std::string name;
    int signal;
    bool to_group;
    std::string leaves;
  };
  for (const auto& c : std::vector<Case>{{"^C to our group", SIGINT, true, interrupted},
                                         {"we are killed", SIGKILL, false, cleaned}}) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {pid_file, interrupted, cleaned}) std::filesystem::remove(f);
    const pid_t us = fork();
    ASSERT_GE(us, 0);
    if (us == 0) {
      // A job of its own, as a shell makes it: the group a terminal's ^C goes to. We catch ^C,
      // as the bake does, and wait for the program: what it does then is its answer to the ^C
      // alone, not to the death signal our end would send it a moment later.
      setpgid(0, 0);
      if (c.signal == SIGINT) ::signal(SIGINT, [](int) {});
      (void)QuietRun(bg_, "sh",
                     {"-c", "trap 'echo >" + interrupted + "; exit 1' INT; trap 'echo >" + cleaned +
                                "; exit 1' TERM; " + platform::testing::ShellWriteWhole("$$", pid_file) +
                                "; while :; do sleep 0.05; done"});
      _exit(0);
    }
    ASSERT_TRUE(platform::testing::Eventually([&] { return std::filesystem::exists(pid_file); }));
    pid_t program = 0;
    std::istringstream(Slurp(pid_file)) >> program;
    ASSERT_GT(program, 0);
    EXPECT_EQ(getpgid(program), us);
    ASSERT_EQ(kill(c.to_group ? -us : us, c.signal), 0);
    // Bounded: a program the ^C missed would keep us waiting for it.
    int status = 0;
    const bool ended =
        platform::testing::Eventually([&] { return waitpid(us, &status, WNOHANG) == us; });
    if (!ended) {
      kill(program, SIGKILL);
      kill(us, SIGKILL);
      waitpid(us, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(platform::testing::Eventually([&] { return std::filesystem::exists(c.leaves); }));
    EXPECT_TRUE(
        platform::testing::Eventually([&] { return platform::testing::ProcessGone(program); }));
  }
}

}  // namespace
}  // namespace pkg::cmd

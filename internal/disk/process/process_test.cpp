#include "internal/disk/process/process.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace internal::disk::process {
namespace {

namespace slog = platform::slog;

TEST(ProcessTest, OutcomesAndErrorTexts) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string combined;  // CombinedOutput's text on success
    std::string output;    // Output's text on success
    std::string error;     // empty: success
  };
  const std::vector<Case> cases = {
      {"both streams", "sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n", "out\n", ""},
      {"arguments are not split or expanded",
       "printf",
       {"%s|", "a b", "$HOME", "*"},
       "a b|$HOME|*|",
       "a b|$HOME|*|",
       ""},
      {"failure status", "sh", {"-c", "exit 3"}, "", "", "exit status 3"},
      {"signal", "sh", {"-c", "kill -KILL $$"}, "", "", "signal: killed"},
      {"not on PATH",
       "no-such-program-xyz",
       {},
       "",
       "",
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {"missing path",
       "/nonexistent/prog",
       {},
       "",
       "",
       "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto combined = CombinedOutput(c.program, c.args);
    auto output = Output(c.program, c.args);
    auto discard = RunDiscard(c.program, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(combined) << combined.error().Message();
      EXPECT_EQ(*combined, c.combined);
      EXPECT_EQ(output.value(), c.output);
      EXPECT_TRUE(discard);
    } else {
      ASSERT_FALSE(combined);
      EXPECT_EQ(combined.error().Message(), c.error);
      EXPECT_EQ(output.error().Message(), c.error);
      EXPECT_EQ(discard.error().Message(), c.error);
    }
  }
}

// QuietRun shows the program's output only when the default logger takes DEBUG records.
TEST(ProcessTest, QuietRunShowsOutputOnlyAtDebug) {
  auto saved = slog::Default();
  for (auto [level, shown] : std::vector<std::pair<slog::Level, bool>>{{slog::LevelInfo, false},
                                                                       {slog::LevelDebug, true}}) {
    std::ostringstream sink;
    slog::SetDefault(slog::Logger(
        slog::NewTextHandler({.level = level, .writer = slog::NewStreamWriter(sink)})));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto s = QuietRun("sh", {"-c", "echo to-out; echo to-err >&2"});
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s);
    EXPECT_EQ(out, shown ? "to-out\n" : "");
    EXPECT_EQ(err, shown ? "to-err\n" : "");
  }
  slog::SetDefault(saved);
  EXPECT_EQ(QuietRun("sh", {"-c", "exit 1"}).error().Message(), "exit status 1");
}

}  // namespace
}  // namespace internal::disk::process

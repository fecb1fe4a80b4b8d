#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform::process {
namespace {

TEST(RunProcess, OutputExitStatusAndLimits) {
  auto cat = RunProcess({"cat"}, "through stdin", std::chrono::seconds(5));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "through stdin");
  EXPECT_EQ(cat->exit_code, 0);

  // No shell: metacharacters reach the program as they are.
  auto echo = RunProcess({"echo", "$HOME;", "|x"}, "", std::chrono::seconds(5));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "$HOME; |x\n");

  auto fail = RunProcess({"sh", "-c", "echo oops >&2; exit 7"}, "", std::chrono::seconds(5));
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->exit_code, 7);
  EXPECT_EQ(fail->err, "oops\n");

  // A program that never reads a large input does not take us down with SIGPIPE.
  auto ignore = RunProcess({"true"}, std::string(1 << 20, 'x'), std::chrono::seconds(5));
  ASSERT_TRUE(ignore);
  EXPECT_EQ(ignore->exit_code, 0);

  auto slow = RunProcess({"sleep", "10"}, "", std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Message().find("timed out"), std::string::npos);

  auto missing = RunProcess({"no-such-program-process-test"}, "", std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "run \"no-such-program-process-test\": executable file not found in $PATH");
}

TEST(Run, EnvironmentDirectoryAndStandardError) {
  auto env = process::Run({"sh", "-c", "echo \"$ONLY\" \"${HOME:-none}\"; pwd"},
                 Options{.input = "", .env = std::vector<std::string>{"ONLY=x"}, .timeout = {}, .pass_stderr = false,
                         .dir = "/"});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->out, "x none\n/\n");

  auto passed = process::Run({"sh", "-c", "echo visible >&2"},
                    Options{.input = "", .env = std::nullopt, .timeout = {}, .pass_stderr = true, .dir = ""});
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->err, "") << "standard error went to ours";

  auto nodir = process::Run({"true"}, Options{.input = "", .env = std::nullopt, .timeout = {}, .pass_stderr = false,
                                     .dir = "/no/such/dir"});
  EXPECT_FALSE(nodir);
}

}  // namespace
}  // namespace platform::process

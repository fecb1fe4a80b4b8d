/*
 * Runs real host programs through the three public functions and compares the captured text and
 * error messages. A single table drives everything: each row goes through all three functions,
 * which must agree on success or on the exact error text.
 */
#include "internal/disk/process/process.h"

#include <gtest/gtest.h>

#include "pkg/cmd/cmd.h"

namespace internal::disk::process {
namespace {

TEST(ProcessTest, OutcomesAndErrorTexts) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string combined;  // CombinedOutput's text on success
    std::string output;    // Output's text on success
    std::string error;     // empty: success
  };
  // In the printf row the format "%s|" is reused for each argument, so three arguments give "a
  // b|$HOME|*|". A shell in between would have split, expanded or globbed them.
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
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto combined = CombinedOutput(c.program, c.args);
    auto output = Output(c.program, c.args);
    auto discard = RunDiscard(c.program, c.args);
    if (c.error.empty()) {
      // ASSERT stops the test here, because reading the value of a failed result below would be
      // invalid.
      ASSERT_TRUE(combined) << combined.error().Message();
      EXPECT_EQ(*combined, c.combined);
      EXPECT_EQ(output.value(), c.output);
      EXPECT_TRUE(discard);
    } else {
      ASSERT_FALSE(combined);
      EXPECT_EQ(combined.error().Message(), c.error);
      EXPECT_EQ(output.error().Message(), c.error);
      EXPECT_EQ(discard.error().Message(), c.error);
      // Only the bare name that PATH lacks may match ErrNotFound; the missing absolute path must
      // not.
      EXPECT_EQ(platform::errors::Is(combined.error(), pkg::cmd::ErrNotFound),
                c.name == "not on PATH");
    }
  }
}

}  // namespace
}  // namespace internal::disk::process

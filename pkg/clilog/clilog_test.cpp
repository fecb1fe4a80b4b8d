#include "pkg/clilog/clilog.h"

#include <gtest/gtest.h>

namespace pkg::clilog {
namespace {

TEST(CliLog, ErrorLineAndSpacing) {
  std::ostringstream out, err;
  SetStreams(&out, &err);
  ::setenv("NO_COLOR", "1", 1);
  Error("failed: ", platform::errors::New("boom"));
  EXPECT_EQ(err.str(), "\x1b[31m\xe2\x9c\x95 \x1b[0m" "failed: boom\n") << "colour codes are always present";
  // A line of the message that holds what a terminal acts on is quoted; the mark's own colour
  // codes stay.
  err.str("");
  Error("failed: ", platform::errors::New("server said \x1b]0;owned\x07\nsecond line"));
  EXPECT_EQ(err.str(),
            "\x1b[31m\xe2\x9c\x95 \x1b[0m"
            "\"failed: server said \\x1b]0;owned\\a\"\nsecond line\n");
  SetStreams(&std::cout, &std::cerr);
  ::unsetenv("NO_COLOR");

  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("n=", 1, 2, "x"), "n=1 2x");
  EXPECT_EQ(Sprint(platform::errors::New("e1"), platform::errors::New("e2")), "e1 e2");
}

}  // namespace
}  // namespace pkg::clilog

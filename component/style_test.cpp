#include "component/style.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace component {
namespace {

TEST(Style, TerminalDecisionFromEnvironment) {
  // Standard output of a test is not a terminal, so only the refusals can be checked here; the
  // positive case needs a terminal and is covered by the help golden tests.
  struct Case {
    const char* var;
    const char* value;
  } cases[] = {{"OZV_CLI_NO_COLOR", "1"}, {"NO_COLOR", "x"}, {"TERM", "DUMB"}, {"TERM", "dumb"}};
  for (const auto& c : cases) {
    ::setenv(c.var, c.value, 1);
    EXPECT_FALSE(IsTTYEnabled()) << c.var << "=" << c.value;
    ::unsetenv(c.var);
  }
}

// Puts a pseudo-terminal on standard output for the life of the object.
class TerminalStdout {
 public:
  TerminalStdout() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  ~TerminalStdout() {
    if (saved_ >= 0) ::dup2(saved_, STDOUT_FILENO), ::close(saved_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  int master_ = -1, saved_ = -1;
};

TEST(Style, TerminalDecisionOnATerminal) {
  TerminalStdout tty;
  if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  struct Case {
    const char* no_color;
    const char* term;
    bool want;
  } cases[] = {
      {"", "xterm", true},        // an empty NO_COLOR does not turn styling off
      {nullptr, "DUMB", false},   // TERM=dumb in any case does
      {nullptr, "Dumb", false},
      {nullptr, nullptr, true},
      {"1", "xterm", false},
  };
  for (const auto& c : cases) {
    c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
    c.term ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    bool got = IsTTYEnabled();
    ::unsetenv("NO_COLOR");
    ::unsetenv("TERM");
    EXPECT_EQ(got, c.want) << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)");
  }
}

TEST(Style, StylerAndHelpers) {
  Aurora on(true), off(false);
  EXPECT_EQ(on.Bold("Usage:"), "\x1b[1mUsage:\x1b[0m");
  EXPECT_EQ(on.Underline("x"), "\x1b[4mx\x1b[0m");
  EXPECT_EQ(off.Bold("Usage:"), "Usage:");
  EXPECT_EQ(Rpad("get", 6), "get   ");
  EXPECT_EQ(Rpad("longer", 3), "longer");
  EXPECT_EQ(TrimRightSpace("a b \n\t"), "a b");
  EXPECT_TRUE(BeginsWith("ozv kr", "ozv "));
  EXPECT_FALSE(BeginsWith("oz", "ozv"));
}

}  // namespace
}  // namespace component

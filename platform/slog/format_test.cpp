/*
 * Checks the float layout and the UTF-8 decoder against tables of literal results, with the cases
 * gathered around the points where the code changes branch.
 */
#include "platform/slog/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::slog {
namespace {

TEST(FormatTest, FloatsPrintAsGoPrintsThem) {
  struct Case {
    double f;
    const char* want;
  };
  // The pairs 0.0001 and 0.00001, and 123456 and 1e6, sit on both sides of the two switches to
  // exponent form. Negative zero compares equal to zero, so only its text shows that the sign is
  // kept.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.f), c.want);
}

TEST(FormatTest, DecodeRune) {
  EXPECT_EQ(DecodeRune("a"), (std::pair<char32_t, size_t>{'a', 1}));
  // The trailing x must not count towards the width.
  EXPECT_EQ(DecodeRune("\u00e9x"), (std::pair<char32_t, size_t>{0xE9, 2}));
  EXPECT_EQ(DecodeRune("\u20ac"), (std::pair<char32_t, size_t>{0x20AC, 3}));
  EXPECT_EQ(DecodeRune("\U0001F600"), (std::pair<char32_t, size_t>{0x1F600, 4}));
  EXPECT_EQ(DecodeRune("\xff"), (std::pair<char32_t, size_t>{kRuneError, 1}));
  EXPECT_EQ(DecodeRune("\xc3"), (std::pair<char32_t, size_t>{kRuneError, 1}));   // truncated
  EXPECT_EQ(DecodeRune("\xed\xa0\x80"), (std::pair<char32_t, size_t>{kRuneError, 1}));  // surrogate
  EXPECT_EQ(DecodeRune("\xc0\xaf"), (std::pair<char32_t, size_t>{kRuneError, 1}));  // overlong
}

}  // namespace
}  // namespace platform::slog

/*
 * Checks FormatFloat and ParseFloat against tables of inputs and the exact text, value or error
 * message expected. Both run at 32 and 64 bits, since the precision changes the digits printed and
 * the range accepted. For errors the message and the sentinel behind it are both checked.
 */
#include "platform/gocompat/floatconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/gocompat/strconv.h"

namespace platform::gocompat {
namespace {

// 0.1f widened to double is not 0.1, so it prints short at 32 bits and with 17 digits at 64.
// 16777217 is 2^24 + 1, which float cannot hold, and rounds to 16777216 before it is printed.
// 1e-46 is below the smallest float and becomes zero.
TEST(FloatConv, ShortestFormsAtBothPrecisions) {
  struct Case {
    double f;
    char fmt;
    int bits;
    const char* want;
  } cases[] = {
      {1e6, 'g', 64, "1e+06"},
      {100000, 'g', 64, "100000"},
      {123456, 'g', 64, "123456"},
      {1.5e-5, 'g', 64, "1.5e-05"},
      {0.0001, 'g', 64, "0.0001"},
      {123456789, 'g', 64, "1.23456789e+08"},
      {0.1f, 'g', 32, "0.1"},
      {0.1f, 'g', 64, "0.10000000149011612"},
      {16777217.0, 'g', 32, "1.6777216e+07"},
      {1e300, 'g', 32, "+Inf"},  // beyond float32: rounds to infinity first
      {3.4028234663852886e38, 'g', 32, "3.4028235e+38"},
      {1e-46, 'e', 32, "0e+00"},
      {-0.0, 'g', 64, "-0"},
      {0, 'e', 64, "0e+00"},
      {1234.5, 'e', 64, "1.2345e+03"},
      {1e21, 'f', 64, "1000000000000000000000"},
      {0.000123, 'f', 64, "0.000123"},
      {std::numeric_limits<double>::infinity(), 'g', 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'g', 32, "-Inf"},
      {std::nan(""), 'g', 64, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.f, c.fmt, c.bits), c.want) << c.want;
}

TEST(FloatConv, ParseFormsAndErrors) {
  struct Case {
    const char* s;
    int bits;
    // Compared only in rows whose err is null; the error rows leave it 0.
    double want;
    const char* err;
  } cases[] = {
      {"1e6", 64, 1e6, nullptr},
      {"-0.25", 32, -0.25, nullptr},
      {"0x1p-2", 64, 0.25, nullptr},
      {"+Inf", 64, std::numeric_limits<double>::infinity(), nullptr},
      {"infinity", 32, std::numeric_limits<double>::infinity(), nullptr},
      {"1e-400", 64, 0, nullptr},
      {"1e400", 64, 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"3.5e38", 32, 0, "strconv.ParseFloat: parsing \"3.5e38\": value out of range"},
      {"1_000", 64, 0, "strconv.ParseFloat: parsing \"1_000\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"", 64, 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"0x1", 64, 0, "strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"nan(1)", 64, 0, "strconv.ParseFloat: parsing \"nan(1)\": invalid syntax"},
      {"1e", 64, 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.s, c.bits);
    if (c.err) {
      ASSERT_FALSE(r) << c.s;
      EXPECT_EQ(r.error().Message(), c.err);
      // The end of the message picks the sentinel: texts ending in "range" must match ErrRange,
      // the others ErrSyntax.
      EXPECT_TRUE(errors::Is(r.error(), std::string(c.err).ends_with("range") ? ErrRange : ErrSyntax)) << c.s;
    } else {
      ASSERT_TRUE(r) << c.s << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.s;
    }
  }
  // NaN equals nothing, itself included, so the table's EXPECT_EQ could not check it.
  auto nan = ParseFloat("NaN", 64);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace platform::gocompat

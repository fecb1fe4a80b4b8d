/*
 * Checks which texts count as JSON numbers, then the conversions with their error texts, then the
 * looser forms that ParseFloat takes.
 */
#include "stratolink/oxla25/json/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stratolink::oxla25::json {
namespace {

TEST(Number, ValidText) {
  // Only the form counts: "1e400" is valid here although Float64 refuses it below.
  for (const char* ok : {"0", "-0", "12", "0.5", "1e5", "1E+5", "1.0e-5", "-12.25e10", "1e400"}) {
    EXPECT_TRUE(IsValidNumber(ok)) << ok;
  }
  // Some of these, such as "NaN", are fine for ParseFloat but are not JSON numbers.
  for (const char* bad : {"", "-", "01", "+1", ".5", "1.", "1e", "1e+", "0x10", "1 ", " 1",
                          "NaN", "Infinity", "1.5.5", "--1", "1ee5"}) {
    EXPECT_FALSE(IsValidNumber(bad)) << bad;
  }
}

TEST(Number, Conversions) {
  EXPECT_EQ(Number{"12"}.String(), "12");
  // The lowest 64-bit value converts; the next one tried is one above the highest,
  // 9223372036854775807, and is out of range.
  EXPECT_EQ(*Number{"-9223372036854775808"}.Int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Number{"9223372036854775808"}.Int64().error().Message(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(Number{"1.5"}.Int64().error().Message(),
            R"(strconv.ParseInt: parsing "1.5": invalid syntax)");
  EXPECT_EQ(*Number{"1.5e2"}.Float64(), 150.0);
  EXPECT_EQ(Number{"1e400"}.Float64().error().Message(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(Number{"x"}.Float64().error().Message(),
            R"(strconv.ParseFloat: parsing "x": invalid syntax)");
}

TEST(ParseFloat, WidthsAndForms) {
  // 3.4028235e38 is the largest float32; 3.5e38 overflows it but not float64.
  EXPECT_EQ(*ParseFloat("3.4028235e38", 32), static_cast<double>(std::numeric_limits<float>::max()));
  EXPECT_FALSE(ParseFloat("3.5e38", 32).has_value());
  EXPECT_EQ(*ParseFloat("3.5e38", 64), 3.5e38);
  // Rounded once, to the float32 nearest the text.
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
  EXPECT_EQ(*ParseFloat("1e-400", 64), 0.0);  // underflow is no error
  // Hexadecimal 1.8 is 1.5, and p1 doubles it to 3.
  EXPECT_EQ(*ParseFloat("0x1.8p1", 64), 3.0);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf", 64)));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan", 64)));
  // Hexadecimal text needs its p exponent, and surrounding spaces, digit separators and an
  // exponent without digits are refused.
  for (const char* bad : {"", " 1", "1 ", "0x1.8", "nan(1)", "1e", "e5", ".", "-", "1_000"}) {
    EXPECT_FALSE(ParseFloat(bad, 64).has_value()) << bad;
  }
}

}  // namespace
}  // namespace stratolink::oxla25::json

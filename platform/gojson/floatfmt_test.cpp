/*
 * Checks the formatter against a table of values and expected texts in the three notations, with
 * the default of 64 bits. The table includes both zeros and the special values.
 */
#include "platform/gojson/floatfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::gojson {
namespace {

TEST(FormatFloatShortest, MatchesStrconvForms) {
  struct Case {
    double f;
    char fmt;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 123456 and 1e6 lie on either side of the upper switch of 'g' to the exponent form, 0.0001 and
  // 0.00001 on either side of the lower one.
  const Case cases[] = {
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {100, 'g', "100"},
      {123456, 'g', "123456"},
      {1e6, 'g', "1e+06"},
      {1234567, 'g', "1.234567e+06"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {1.5, 'g', "1.5"},
      {1e21, 'g', "1e+21"},
      {1e100, 'g', "1e+100"},
      {-2.5e-300, 'g', "-2.5e-300"},
      {std::nan(""), 'g', "NaN"},
      {inf, 'g', "+Inf"},
      {-inf, 'f', "-Inf"},
      {1e21, 'f', "1000000000000000000000"},
      {0.000123, 'f', "0.000123"},
      {12.5, 'e', "1.25e+01"},
      {1, 'e', "1e+00"},
      {0, 'e', "0e+00"},
      {1e-7, 'e', "1e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatShortest(c.f, c.fmt), c.want) << c.f << " " << c.fmt;
}

}  // namespace
}  // namespace platform::gojson

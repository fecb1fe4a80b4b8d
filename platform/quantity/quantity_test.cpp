/*
 * Checks quantities through their public functions, with tables of inputs and expected results.
 * One table follows texts through Parse, String and Value, and then parses the printed text again.
 * The others cover the range check of Int64, the error chosen for each kind of malformed text, and
 * quantities built from integers. Each loop names its input in a trace, so a failure points to the
 * row that caused it.
 */
#include "platform/quantity/quantity.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace platform::quantity {
namespace {

// One row holds the input and what three separate calls must return for it: String, Value and
// format.
struct ParseCase {
  std::string_view in;
  std::string_view text;  // canonical text form
  int64_t value;          // whole units, rounded away from zero
  Format format;
};

// Rows that look alike take different paths: "1500Mi" is given back as written, while "1024Mi" is
// recomputed to "1Gi".
TEST(QuantityTest, ParseCanonicalTextAndValue) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const ParseCase cases[] = {
      {"0", "0", 0, Format::kDecimalSI},
      {"-0", "0", 0, Format::kDecimalSI},
      {"0Gi", "0", 0, Format::kBinarySI},
      {"512Ki", "512Ki", 524288, Format::kBinarySI},
      {"1500Mi", "1500Mi", 1572864000, Format::kBinarySI},
      {"20Gi", "20Gi", 21474836480, Format::kBinarySI},
      {"1024Mi", "1Gi", 1073741824, Format::kBinarySI},
      {"8Ki", "8Ki", 8192, Format::kBinarySI},
      {"1.5Gi", "1536Mi", 1610612736, Format::kBinarySI},
      {"0.5Ki", "512", 512, Format::kBinarySI},  // below 1024: printed without a suffix
      {"1G", "1G", 1000000000, Format::kDecimalSI},
      {"1000M", "1G", 1000000000, Format::kDecimalSI},
      {"1.5G", "1500M", 1500000000, Format::kDecimalSI},
      {"1.1E", "1100P", 1100000000000000000, Format::kDecimalSI},
      {"40000000000", "40G", 40000000000, Format::kDecimalSI},
      {"2048", "2048", 2048, Format::kDecimalSI},
      // Fractions round up to whole units, away from zero.
      {"100m", "100m", 1, Format::kDecimalSI},
      {"0.5", "500m", 1, Format::kDecimalSI},
      {"-1.5", "-1500m", -2, Format::kDecimalSI},
      // Parsing rounds up to 1n; a binary value below one turns decimal.
      {"3.001n", "4n", 1, Format::kDecimalSI},
      {".001Ki", "1024m", 2, Format::kBinarySI},  // not whole: printed decimal
      {".000001Ki", "1024u", 1, Format::kDecimalSI},
      {".000000001Ki", "1024n", 1, Format::kDecimalSI},
      {".000000000001Ki", "2n", 1, Format::kDecimalSI},
      // Exponent notation.
      {"1e3", "1e3", 1000, Format::kDecimalExponent},
      {"1.5e3", "1500", 1500, Format::kDecimalExponent},
      {"15e-1", "1500e-3", 2, Format::kDecimalExponent},
      // Texts already in canonical shape are given back as written.
      {"+1k", "+1k", 1000, Format::kDecimalSI},
      {"01k", "01k", 1000, Format::kDecimalSI},
      {"1E3", "1E3", 1000, Format::kDecimalExponent},
      {"1.", "1.", 1, Format::kDecimalSI},
      {"1e+21", "1e+21", kMax, Format::kDecimalExponent},
      {"1.5e21", "1500e18", kMax, Format::kDecimalExponent},
      // Binary values are capped at 2^63-1; decimal ones past the last suffix take the exponent
      // form, and their value saturates.
      {"9Ei", "9223372036854775807", kMax, Format::kBinarySI},
      {"1000E", "1e21", kMax, Format::kDecimalSI},
      {"-1000E", "-1e21", std::numeric_limits<int64_t>::min(), Format::kDecimalSI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Parse(c.in);
    // Stops the test before the result is dereferenced, since a failed Parse holds no quantity.
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    EXPECT_EQ(q->String(), c.text);
    EXPECT_EQ(q->Value(), c.value);
    // Compares names rather than enumerators, so a failure prints readable text.
    EXPECT_EQ(FormatName(q->format()), FormatName(c.format));
    // The canonical text reads back as the same value.
    auto again = Parse(q->String());
    // Only the value is compared, as the notation may change on the way: ".001Ki" is BinarySI but
    // prints as "1024m", which reads back as DecimalSI. Past the 64-bit range both sides saturate,
    // so "1e21" agrees as well.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Value(), q->Value());
  }
}

// Int64 refuses what Value saturates: a value written beyond the 64-bit range is not the bound.
TEST(QuantityTest, Int64RefusesValuesBeyondTheRange) {
  // The rows sit on both sides of each bound. 7Ei still fits, while 8Ei is 2^63, one more than
  // kMax. The negative bound reaches one further, so -9223372036854775808 is accepted and
  // -9223372036854775809 is not.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* in;
    // Empty when Int64 must refuse the value.
    std::optional<int64_t> want;
  } cases[] = {
      {"20Gi", 21474836480},
      {"7Ei", 8070450532247928832},
      {"9223372036854775807", kMax},
      {"9223372036854775806.5", kMax},
      {"-9223372036854775808", kMin},
      {"8Ei", std::nullopt},  // capped by Parse
      {"100Ei", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100E", std::nullopt},
      {"1e+21", std::nullopt},
      {"-1000E", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Parse(c.in);
    // Parse itself has to succeed even for the rows out of range; the refusal belongs to Int64.
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    auto got = q->Int64();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // Checks which error came back, so a failure for some other reason does not pass.
      EXPECT_TRUE(errors::Is(got.error(), ErrOutOfRange));
    }
  }
}

// The two errors mark two stages. "5GB" holds a letter no suffix uses and fails on shape, while
// "1Kii" and "1iK" use only suffix letters and fail when the suffix is looked up. "1e" and "1e+"
// have the right shape but no exponent digits.
TEST(QuantityTest, ParseErrors) {
  const struct {
    std::string_view in;
    // Points at the shared error object, so each row is matched against that error and not against
    // a copy of its message.
    const errors::Error* err;
  } cases[] = {
      {"", &ErrFormatWrong},     {"abc", &ErrFormatWrong},  {"1 Gi", &ErrFormatWrong},
      {"1Kix", &ErrFormatWrong}, {"true", &ErrFormatWrong}, {"1.2.3", &ErrFormatWrong},
      {"5GB", &ErrFormatWrong},  {"1Kii", &ErrSuffix},      {"1e", &ErrSuffix},
      {"1e+", &ErrSuffix},       {"1iK", &ErrSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Parse(c.in);
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(errors::Is(q.error(), *c.err)) << q.error().Message();
  }
  EXPECT_EQ(Parse("x").error().Message(),
            "quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
}

// These quantities carry no parsed text, so String has to compute each result. The same number,
// 21474836480, prints in full as DecimalSI and as "20Gi" in BinarySI.
TEST(QuantityTest, FromInt64) {
  const struct {
    int64_t v;
    Format f;
    std::string_view text;
  } cases[] = {
      {21474836480, Format::kDecimalSI, "21474836480"},
      {21474836480, Format::kBinarySI, "20Gi"},
      {3000, Format::kBinarySI, "3000"},  // not a multiple of 1024: no suffix
      {5000000, Format::kDecimalExponent, "5e6"},
      {0, Format::kBinarySI, "0"},
      {-1024, Format::kBinarySI, "-1Ki"},
      {std::numeric_limits<int64_t>::min(), Format::kDecimalSI, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    auto q = Quantity::FromInt64(c.v, c.f);
    EXPECT_EQ(q.String(), c.text);
    // The integer must come back unchanged, including the smallest int64_t, whose magnitude does
    // not fit a positive int64_t.
    EXPECT_EQ(q.Value(), c.v);
  }
  // A default quantity has to behave as zero without passing through Parse or FromInt64.
  EXPECT_TRUE(Quantity().IsZero());
  EXPECT_EQ(Quantity().String(), "0");
}

}  // namespace
}  // namespace platform::quantity

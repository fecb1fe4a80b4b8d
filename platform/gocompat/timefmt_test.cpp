/*
 * Checks the time formatting and parsing against fixed pairs of seconds and text. Several
 * instants, such as 1735689661 at -18000 and at +19800, are used for writing as well as reading,
 * so the two directions are held to the same values. The rest covers the limits of the year range,
 * malformed input and the error text.
 */
#include "platform/gocompat/timefmt.h"

#include <gtest/gtest.h>

namespace platform::gocompat {
namespace {

TEST(TimeFmt, FormsOfRFC3339) {
  // The nanoseconds count forward even before 1970: second -1 with 250000000 is 23:59:59.25, a
  // three-quarter second before the epoch.
  struct Case {
    ZonedTime t;
    Fraction frac;
    const char* want;
  } cases[] = {
      {{0, 0, 0}, Fraction::kNano, "1970-01-01T00:00:00Z"},
      {{-1, 250000000, 0}, Fraction::kNano, "1969-12-31T23:59:59.25Z"},
      {{-1, 250000000, 0}, Fraction::kMillis, "1969-12-31T23:59:59.250Z"},
      {{1735689661, 500, -18000}, Fraction::kNano, "2024-12-31T19:01:01.0000005-05:00"},
      {{1735689661, 999999999, 19800}, Fraction::kNone, "2025-01-01T05:31:01+05:30"},
      {{-62135596800, 0, 0}, Fraction::kNano, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.frac), c.want);

  EXPECT_EQ(*FormatRFC3339Nano({253402300799, 1, 0}), "9999-12-31T23:59:59.000000001Z");
  // The first second of year 10000, the last one before year 0, a time that is in 9999 in UTC but
  // in 10000 an hour further east, and a value to which no positive offset could be added without
  // overflow.
  for (ZonedTime out : {ZonedTime{253402300800, 0, 0}, ZonedTime{-62167219201, 0, 0},
                        ZonedTime{253402300799, 0, 3600}, ZonedTime{INT64_MAX, 0, 0}}) {
    auto r = FormatRFC3339Nano(out);
    ASSERT_FALSE(r) << out.unix_sec;
    EXPECT_EQ(r.error().Message(), "Time.MarshalText: year outside of range [0,9999]");
  }
}

TEST(TimeFmt, GoStringForm) {
  struct Case {
    ZonedTime t;
    const char* want;
  } cases[] = {
      {{1714564800, 0, 0}, "2024-05-01 12:00:00 +0000 UTC"},
      {{1714564800, 500000000, 0}, "2024-05-01 12:00:00.5 +0000 UTC"},
      {{1714564800, 1, 0}, "2024-05-01 12:00:00.000000001 +0000 UTC"},
      {{1735689661, 0, -18000}, "2024-12-31 19:01:01 -0500 -0500"},
      {{1735689661, 0, 19800}, "2025-01-01 05:31:01 +0530 +0530"},
      {{-62135596800, 0, 0}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeString(c.t), c.want);
}

TEST(TimeFmt, Parse) {
  // The third row has ten fraction digits; the tenth is cut off, not rounded.
  struct Case {
    const char* s;
    ZonedTime want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0, 0}},
      {"2024-12-31T19:01:01.0000005-05:00", {1735689661, 500, -18000}},
      {"2025-01-01T05:31:01.1234567891+05:30", {1735689661, 123456789, 19800}},
      {"2024-02-29T00:00:00Z", {1709164800, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.s);
    ASSERT_TRUE(r) << c.s;
    EXPECT_EQ(*r, c.want) << c.s;
  }
  // In order: no leap year, no zone, a space for the T, hour 24, a point without digits, a
  // one-digit offset hour, text after the zone, and nothing at all.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2025-01-01T00:00:00", "2025-01-01 00:00:00Z", "2025-01-01T24:00:00Z",
                          "2025-01-01T00:00:00.Z", "2025-01-01T00:00:00+5:00", "2025-01-01T00:00:00Zx", ""}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              std::string("parsing time \"") + bad + "\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time");
  }
  // The text is often a server's: quoted, and cut to 256 bytes.
  const struct {
    // The first text starts with a complete valid time, so it is what follows the "Z" that makes
    // it fail.
    std::string text, shown;
  } shown[] = {
      {"2025-01-01T00:00:00Z\"\x1b[2J\n", "\"2025-01-01T00:00:00Z\\\"\\x1b[2J\\n\""},
      {std::string(1000, '9'), "\"" + std::string(256, '9') + "\"... (744 more bytes)"},
  };
  for (const auto& s : shown) {
    auto r = ParseRFC3339(s.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "parsing time " + s.shown +
                                       " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time");
  }
}

}  // namespace
}  // namespace platform::gocompat

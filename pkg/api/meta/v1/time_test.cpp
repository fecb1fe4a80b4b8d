/*
 * Table tests for the text forms of Time and Duration. Times are parsed and formatted again, which
 * checks offset conversion and the dropped fraction together; durations are compared by nanosecond
 * count or by exact error text.
 */
#include <gtest/gtest.h>

#include "pkg/api/meta/v1/duration.h"
#include "pkg/api/meta/v1/time.h"

namespace pkg::api::meta::v1 {
namespace {

TEST(Time, ParseRFC3339) {
  struct Case {
    std::string in;
    std::string utc;  // empty: an error
  };
  // An offset is subtracted to reach UTC: 11:12:41+02:00 is 09:12:41Z, and 23:59:59-00:30 on 29
  // February 2024 moves on to 1 March. The same day in 2023 does not exist and is refused.
  const Case cases[] = {
      {"2024-05-14T09:12:41Z", "2024-05-14T09:12:41Z"},
      {"2024-05-14T11:12:41+02:00", "2024-05-14T09:12:41Z"},
      {"2024-05-14T09:12:41.999999999Z", "2024-05-14T09:12:41Z"},
      {"2024-02-29T23:59:59-00:30", "2024-03-01T00:29:59Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-14 09:12:41Z", ""},
      {"2024-05-14T09:12:41", ""},
      {"2024-05-14T09:12:41.Z", ""},
      {"2024-05-14T09:12:41Zjunk", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    if (c.utc.empty()) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.utc) << c.in;
  }
}

TEST(Duration, ParseAsGo) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string in;
    std::int64_t ns;
    std::string err;
  };
  // 9223372036854775808ns is one more than a signed 64-bit count can hold.
  const Case cases[] = {
      {"0", 0, ""},
      {"10m0s", 600'000'000'000, ""},
      {"1h30m", 5'400'000'000'000, ""},
      {"-1.5s", -1'500'000'000, ""},
      {"1.5us", 1'500, ""},
      {"2\u00b5s", 2'000, ""},
      {"300ms", 300'000'000, ""},
      {"", 0, "time: invalid duration \"\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // A non-empty `err` marks a case that must fail; its `ns` is not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

}  // namespace
}  // namespace pkg::api::meta::v1

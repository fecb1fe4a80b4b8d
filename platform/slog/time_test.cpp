/*
 * Pins the exact text of times and durations. At builds one fixed instant with a chosen fraction
 * and zone offset, and both RFC 3339 forms are checked against it side by side. The remaining
 * tests cover instants before 1970 and durations from zero to the most negative value.
 */
#include "platform/slog/time.h"

#include <gtest/gtest.h>

namespace platform::slog {
namespace {

using namespace std::chrono;

// 2024-03-01T03:04:05 UTC plus the given nanoseconds.
Time At(int64_t nanos, int offset = 0) {
  Time t;
  t.instant = sys_days{year{2024} / 3 / 1} + hours(3) + minutes(4) + seconds(5) + nanoseconds(nanos);
  // The offset changes only how the instant is shown, not the instant itself.
  t.utc_offset_seconds = offset;
  return t;
}

TEST(TimeTest, RFC3339Forms) {
  struct Case {
    Time t;
    const char* millis;
    const char* nano;
  };
  const Case cases[] = {
      {At(0), "2024-03-01T03:04:05.000Z", "2024-03-01T03:04:05Z"},
      {At(123456789), "2024-03-01T03:04:05.123Z", "2024-03-01T03:04:05.123456789Z"},
      {At(999999999), "2024-03-01T03:04:05.999Z", "2024-03-01T03:04:05.999999999Z"},
      {At(500000000), "2024-03-01T03:04:05.500Z", "2024-03-01T03:04:05.5Z"},
      {At(1000), "2024-03-01T03:04:05.000Z", "2024-03-01T03:04:05.000001Z"},
      // The zone shifts the wall clock across midnight and month ends.
      {At(0, 2 * 3600), "2024-03-01T05:04:05.000+02:00", "2024-03-01T05:04:05+02:00"},
      {At(0, -(5 * 3600 + 30 * 60)), "2024-02-29T21:34:05.000-05:30", "2024-02-29T21:34:05-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
  // The stamp shows the shifted hour, 04 instead of 03, but carries no zone.
  EXPECT_EQ(FormatLogStamp(At(0, 3600)), "2024/03/01 04:04:05");
}

TEST(TimeTest, InstantsBeforeTheEpoch) {
  Time t;
  // This is 750 ms before the epoch. Rounding towards zero would give second 0 with a negative
  // fraction; rounding down gives 23:59:59 plus 250 ms.
  t.instant = sys_days{year{1969} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + milliseconds(250);
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.25Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "1969-12-31T23:59:59.250Z");
}

TEST(TimeTest, DurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The unit depends on the size: below 1 µs, 1 ms and 1 s it is ns, µs and ms, and from 1 s on
  // hours, minutes and seconds. INT64_MIN has a magnitude of 9223372036.854775808 s, which is
  // 2562047h47m16s and the fraction.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {minutes(2), "2m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace platform::slog

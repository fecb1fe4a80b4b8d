/*
 * Reads the clock and formats instants and durations as text. An instant is kept apart from its
 * zone offset, and the offset is applied only when fields are worked out for display. The RFC 3339
 * forms go through Zoned to the gocompat formatter, while the log stamp takes its fields from
 * ToCivil. FormatDuration stands alone and works on integers, so no digit is lost to rounding.
 */
#include "platform/slog/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "platform/gocompat/timefmt.h"

namespace platform::slog {

namespace {

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

Civil ToCivil(const Time& t) {
  using namespace std::chrono;
  auto local = t.instant + seconds(t.utc_offset_seconds);
  // floor rounds towards earlier days, so the time within the day is never negative: one
  // nanosecond before the epoch is day -1 at 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto in_day = local - day;
  auto secs = duration_cast<seconds>(in_day);
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(secs.count() / 3600);
  c.minute = static_cast<unsigned>(secs.count() / 60 % 60);
  c.second = static_cast<unsigned>(secs.count() % 60);
  c.nanos = (in_day - secs).count();
  return c;
}

gocompat::ZonedTime Zoned(const Time& t) {
  using namespace std::chrono;
  // Flooring keeps the nanoseconds in 0 to 999999999 before the epoch too: -0.75 s becomes second
  // -1 plus 250000000 ns.
  const auto secs = floor<seconds>(t.instant);
  return {secs.time_since_epoch().count(), static_cast<std::int32_t>((t.instant - secs).count()),
          t.utc_offset_seconds};
}

}  // namespace

Time Time::Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  Time t;
  t.instant = time_point_cast<nanoseconds>(now);
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  // The offset is the one in force at this instant, so it follows daylight saving. If the
  // conversion fails it stays 0 and the time prints as UTC.
  if (localtime_r(&secs, &tm) != nullptr) t.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

std::string FormatRFC3339Millis(const Time& t) { return gocompat::FormatRFC3339(Zoned(t), gocompat::Fraction::kMillis); }

std::string FormatRFC3339Nano(const Time& t) { return gocompat::FormatRFC3339(Zoned(t), gocompat::Fraction::kNano); }

std::string FormatLogStamp(const Time& t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

namespace {

// Writes the fraction v/10^prec (".25") into out's front, dropping trailing zeros and the point
// when the fraction is zero; returns v/10^prec.
uint64_t FracInto(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end and are kept from the first non-zero one on: 1500 with prec 3
  // gives ".5" and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit
  // int64_t.
  if (neg) u = 0 - u;
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FracInto(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // The text grows from right to left: 3723.5 s goes "s", ".5s", "3.5s", "2m3.5s", "1h2m3.5s".
    // Minutes are written even when 0 once there are hours, as in "100h0m0s".
    out = "s";
    u = FracInto(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace platform::slog

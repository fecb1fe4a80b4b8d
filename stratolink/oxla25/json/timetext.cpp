/*
 * Converts between a count of seconds from 0001-01-01 UTC, with nanoseconds and a zone offset, and
 * RFC 3339 text. AppendTime shifts to local time before splitting it into date and clock;
 * ParseTime reads the fields left to right and takes the offset off again. Both move between the
 * two day counts with kDaysToUnixEpoch.
 */
#include "stratolink/oxla25/json/timetext.h"

#include <chrono>
#include <cstdio>

#include "platform/gocompat/strconv.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
namespace errors = platform::errors;

// Days between 0001-01-01 and 1970-01-01.
constexpr std::int64_t kDaysToUnixEpoch = 719162;

}  // namespace

errors::Status AppendTime(std::string& out, const rt::Time& t) {
  using namespace std::chrono;
  const std::int64_t local = t.sec + t.offset;
  std::int64_t days = local / 86400, secs = local % 86400;
  // Division rounds toward zero, so times before year 1 need a borrow: -1 gives day 0 and second
  // -1, which becomes day -1 and second 86399, or 0000-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{} + std::chrono::days{days - kDaysToUnixEpoch}};
  const int year = static_cast<int>(ymd.year());
  // Checked before the first append, so a failure leaves out as it was.
  if (year < 0 || year > 9999)
    return errors::Fail(errors::New(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  out.append(buf, static_cast<std::size_t>(n));
  if (t.nsec) {
    // For 500000000 this prints ".500000000" and the loop cuts it to ".5". A nonzero digit is sure
    // to stop it, as nsec is not 0 here.
    n = std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the divisions see a positive number: -5400 becomes
    // "-01:30".
    const int off = t.offset < 0 ? -t.offset : t.offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += '"';
  return {};
}

errors::Result<rt::Time> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&] {
    // The text is the server's: quoted and cut.
    return errors::Fail(errors::New(
        "parsing time " + platform::gocompat::Quote(text, platform::gocompat::kShownTextBytes) +
        " as \"2006-01-02T15:04:05Z07:00\": cannot parse"));
  };
  std::size_t i = 0;
  // Reads exactly n digits, so "7" is no substitute for "07".
  auto digits = [&](int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  // Moves on even when the character differs, so a mismatch has to end in fail().
  auto lit = [&](char c) { return i < text.size() && text[i++] == c; };
  int y, mo, d, h, mi, s;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') || !digits(2, h) ||
      !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, s))
    return fail();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years and refuses February 30; a leap second, 60, is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  rt::Time t;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int n = 0;
    std::int64_t frac = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are cut off without rounding, yet still counted, so that the scaling
      // below leaves frac alone.
      if (n < 9) frac = frac * 10 + (text[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return fail();
    // Scales to nanoseconds: ".5" has n = 1, and eight steps turn 5 into 500000000.
    for (int k = n; k < 9; ++k) frac *= 10;
    t.nsec = static_cast<std::int32_t>(frac);
  }
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else {
    if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return fail();
    const int sign = text[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return fail();
    t.offset = sign * (oh * 3600 + om * 60);
  }
  if (i != text.size()) return fail();
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count() + kDaysToUnixEpoch;
  // The clock fields are local, so the offset is subtracted: 02:02:03+01:00 is stored as 01:02:03
  // UTC.
  t.sec = days * 86400 + h * 3600 + mi * 60 + s - t.offset;
  return t;
}

}  // namespace stratolink::oxla25::json

/*
 * Converts between seconds since 1970 with a zone offset and calendar text, in RFC 3339 form and
 * in the form of Go's Time.String. Writing adds the offset first, splits the sum into a day and a
 * second of that day, and turns the day into a date; reading checks the text field by field, turns
 * the date into days and subtracts the offset. The two calendar functions are inverses that count
 * from 1 March of year 0. Nothing here keeps state between calls.
 */
#include "platform/gocompat/timefmt.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace platform::gocompat {
namespace {

// The text, a server's as often as not, quoted and cut to kShownTextBytes.
errors::Error BadTime(std::string_view text) {
  return errors::New(
      fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time",
                  Quote(text, kShownTextBytes)));
}

// Reads exactly n decimal digits, which is 4 for a year. The length is checked before any
// character is read; out may hold a partial value when this returns false.
bool TwoDigitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Rounds down where C++ division rounds toward zero: for -1 and 86400 the quotient is 0 with a
// remainder, the signs differ, and the result is -1, the day before 1970.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts a leap day last, where
  // it shifts no other month.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Subtracting 399 first makes the division
  // round down for negative years, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March as 0, and (153 * month + 2) / 5 gives the days before each: 0
  // for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February belong to the next calendar year.
  y += m <= 2;
}

namespace {

/// The date and the time of day of t in its zone, joined by sep.
std::string LocalText(const ZonedTime& t, char sep) {
  const std::int64_t local = t.unix_sec + t.offset;
  const std::int64_t day = FloorDiv(local, 86400);
  // Stays within 0..86399 even before 1970, because the day was rounded down.
  const std::int64_t sod = local - day * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(day, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", y, m, d, sep, sod / 3600, sod / 60 % 60, sod % 60);
}

/// ".fraction" of up to nine digits without trailing zeros; nothing for a whole second.
std::string NanoFraction(std::int32_t nsec) {
  if (nsec == 0) return "";
  // Padding to nine digits keeps the leading zeros: 500 becomes "000000500" and then ".0000005".
  // The loop needs the zero check above, since it stops at a digit other than 0.
  std::string frac = fmt::format("{:09}", nsec);
  while (frac.back() == '0') frac.pop_back();
  return "." + frac;
}

}  // namespace

std::string FormatRFC3339(const ZonedTime& t, Fraction fraction) {
  std::string out = LocalText(t, 'T');
  if (fraction == Fraction::kMillis) {
    out += fmt::format(".{:03}", t.nsec / 1000000);
  } else if (fraction == Fraction::kNano) {
    out += NanoFraction(t.nsec);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset;
    out += off < 0 ? '-' : '+';
    // The sign is already written; dividing a negative offset would put a minus into the hours and
    // minutes too.
    if (off < 0) off = -off;
    out += fmt::format("{:02}:{:02}", off / 3600, off / 60 % 60);
  }
  return out;
}

std::string FormatTimeString(const ZonedTime& t) {
  std::string out = LocalText(t, ' ') + NanoFraction(t.nsec);
  int off = t.offset;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const std::string zone = fmt::format("{}{:02}{:02}", sign, off / 3600, off / 60 % 60);
  return out + " " + zone + " " + (t.offset == 0 ? std::string("UTC") : zone);
}

errors::Result<std::string> FormatRFC3339Nano(const ZonedTime& t) {
  // Years 0..9999 lie within these seconds (with a day of margin for the offset).
  constexpr std::int64_t kFirst = -62167219200 - 86400, kLast = 253402300800 + 86400;
  // Checked before the offset is added, so that a value near the ends of int64 can't overflow the
  // sum. The year is then tested exactly, in local time.
  if (t.unix_sec >= kFirst && t.unix_sec <= kLast) {
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(FloorDiv(t.unix_sec + t.offset, 86400), y, m, d);
    if (y >= 0 && y <= 9999) return FormatRFC3339(t, Fraction::kNano);
  }
  return errors::Fail(errors::New("Time.MarshalText: year outside of range [0,9999]"));
}

errors::Result<ZonedTime> ParseRFC3339(std::string_view s) {
  int year, mon, day, hh, mm, ss;
  // The order matters: the size test comes before the first direct index. 20 characters are the 19
  // of date and time plus at least a "Z".
  if (!TwoDigitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !TwoDigitsAt(s, 5, 2, mon) || s[7] != '-' ||
      !TwoDigitsAt(s, 8, 2, day) || s[10] != 'T' || !TwoDigitsAt(s, 11, 2, hh) || s[13] != ':' || !TwoDigitsAt(s, 14, 2, mm) ||
      s[16] != ':' || !TwoDigitsAt(s, 17, 2, ss))
    return errors::Fail(BadTime(s));
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes the table, which gives February 29 days; the leap test
  // then refuses the 29th in other years. A second of 60 is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > kMonthDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 ||
      mm > 59 || ss > 59)
    return errors::Fail(BadTime(s));
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return errors::Fail(BadTime(s));
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!TwoDigitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !TwoDigitsAt(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return errors::Fail(BadTime(s));
    // pos still points at the sign here, so it may move on only afterwards.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return errors::Fail(BadTime(s));
  }
  if (pos != s.size()) return errors::Fail(BadTime(s));
  ZonedTime t;
  // The fields are local time, so the offset is subtracted: 19:01:01 at -05:00 adds 18000 seconds
  // and lands on 00:01:01 UTC the next day.
  t.unix_sec = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
               mm * 60 + ss - offset;
  t.nsec = nanos;
  t.offset = offset;
  return t;
}

}  // namespace platform::gocompat

#include "pkg/api/meta/v1/time.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace pkg::api::meta::v1 {

namespace {

using std::chrono::days;
using std::chrono::seconds;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

errors::Error BadTime(std::string_view text) {
  return errors::New(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time", text));
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

void EncodeTime(const runtime::FieldType&, const void* value, runtime::Json& out) {
  const auto& t = *static_cast<const Time*>(value);
  if (!t.instant) {
    out = nullptr;
    return;
  }
  out = FormatRFC3339(*t.instant);
}

errors::Status DecodeTime(const runtime::FieldType&, const runtime::Json& in, void* value, runtime::DecodeContext&) {
  auto& t = *static_cast<Time*>(value);
  if (in.is_null()) {
    t.instant.reset();
    return {};
  }
  if (!in.is_string()) return errors::Fail(runtime::TypeError(in, "string", runtime::DecodeContext{}));
  auto parsed = ParseRFC3339(in.get_ref<const std::string&>());
  if (!parsed) return errors::Fail(parsed.error());
  t.instant = *parsed;
  return {};
}

bool TimeNeverEmpty(const runtime::FieldType&, const void*) { return false; }
bool TimeZero(const runtime::FieldType&, const void* value) { return static_cast<const Time*>(value)->IsZero(); }

}  // namespace

std::string FormatRFC3339(Time::Instant t) {
  auto secs = std::chrono::floor<seconds>(t);
  auto day = std::chrono::floor<days>(secs);
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(day.time_since_epoch().count(), y, m, d);
  auto sod = (secs - day).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
}

errors::Result<Time::Instant> ParseRFC3339(std::string_view s) {
  int year, mon, day, hh, mm, ss;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hh) || s[13] != ':' || !Digits(s, 14, 2, mm) ||
      s[16] != ':' || !Digits(s, 17, 2, ss))
    return errors::Fail(BadTime(s));
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon < 1 || mon > 12 || day < 1 || day > kMonthDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 ||
      mm > 59 || ss > 59)
    return errors::Fail(BadTime(s));
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return errors::Fail(BadTime(s));
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return errors::Fail(BadTime(s));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return errors::Fail(BadTime(s));
  }
  if (pos != s.size()) return errors::Fail(BadTime(s));
  std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                      hh * 3600 + mm * 60 + ss - offset;
  return Time::Instant(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

namespace codec {
constinit const runtime::FieldType kTime{"v1.Time", &EncodeTime, &DecodeTime, &TimeNeverEmpty, &TimeZero};
}  // namespace codec

}  // namespace pkg::api::meta::v1

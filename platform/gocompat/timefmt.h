#pragma once
// RFC 3339 time text as Go's time package writes and reads it (MarshalText / UnmarshalText).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gocompat {

/// A point in time with the offset of its zone.
struct ZonedTime {
  std::int64_t unix_sec = 0;  ///< seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;      ///< 0..999999999
  std::int32_t offset = 0;    ///< seconds east of UTC
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

/// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

/// The fraction of a second in RFC 3339 text.
enum class Fraction {
  kNone,    ///< whole seconds
  kMillis,  ///< always three digits, truncated
  kNano,    ///< up to nine digits, trailing zeros (and a bare point) left out
};

/// "2006-01-02T15:04:05[.fraction]Z07:00" in the zone of the offset ("Z" for 0), any year.
std::string FormatRFC3339(const ZonedTime& t, Fraction fraction);

/// Go's Time.String form, "2006-01-02 15:04:05[.fraction] -0700 MST": the fraction (up to nine
/// digits, trailing zeros dropped) only when not zero; the zone "UTC" at offset 0, else the
/// offset once more ("+0200 +0200"), as for a zone without a name.
std::string FormatTimeString(const ZonedTime& t);

/// FormatRFC3339 with kNano; fails for years outside 0..9999, as Go's MarshalText does.
errors::Result<std::string> FormatRFC3339Nano(const ZonedTime& t);

/// Reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)"; fraction digits beyond nine are
/// dropped.
errors::Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace platform::gocompat

#pragma once
// Instants as the logger records and prints them: a point in time with the offset of the zone
// it is shown in, formatted the way Go's time package formats RFC 3339 times.

#include <chrono>
#include <string>

namespace platform::slog {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  /// Offset of the zone from UTC, in seconds east (0 prints as "Z").
  int utc_offset_seconds = 0;

  /// The current instant in the local zone of the process.
  static Time Now();

  bool operator==(const Time&) const = default;
};

/// "2006-01-02T15:04:05.000Z07:00": always three fractional digits (truncated).
std::string FormatRFC3339Millis(const Time& t);

/// "2006-01-02T15:04:05.999999999Z07:00": nanoseconds with trailing zeros (and a bare point)
/// removed.
std::string FormatRFC3339Nano(const Time& t);

/// "2006/01/02 15:04:05", the stamp of the process's plain log lines.
std::string FormatLogStamp(const Time& t);

/// Go's time.Duration text: "1h2m3.5s", "1.5ms", "250ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform::slog

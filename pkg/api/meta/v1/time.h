#pragma once
// The meta API's time stamp: written as RFC 3339 text in UTC with whole seconds, null when unset.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/runtime/codec.h"

namespace pkg::api::meta::v1 {

struct Time {
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
  /// Absent for the zero time.
  std::optional<Instant> instant;

  Time() = default;
  Time(Instant t) : instant(t) {}
  bool IsZero() const { return !instant; }
  bool operator==(const Time&) const = default;
};

/// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(Time::Instant t);
/// Reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
errors::Result<Time::Instant> ParseRFC3339(std::string_view text);

namespace codec {
extern const runtime::FieldType kTime;
}  // namespace codec

}  // namespace pkg::api::meta::v1

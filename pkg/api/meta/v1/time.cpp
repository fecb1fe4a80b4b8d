/*
 * Connects Time to the codec runtime as RFC 3339 text or null. The codec functions handle the
 * unset state and the JSON type, and leave the text itself to FormatRFC3339 and ParseRFC3339,
 * which convert between an instant and the seconds and nanoseconds of the compatibility library.
 */
#include "pkg/api/meta/v1/time.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/gocompat/timefmt.h"

namespace pkg::api::meta::v1 {

namespace {

using std::chrono::seconds;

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
  // Null clears a time the target already held, where a null Duration changes nothing.
  if (in.is_null()) {
    t.instant.reset();
    return {};
  }
  if (!in.is_string()) return errors::Fail(runtime::TypeError(in, "string", runtime::DecodeContext{}));
  auto parsed = ParseRFC3339(in.get_ref<const std::string&>());
  // The target is assigned only after a successful parse, so bad text leaves its old value.
  if (!parsed) return errors::Fail(parsed.error());
  t.instant = *parsed;
  return {};
}

bool TimeNeverEmpty(const runtime::FieldType&, const void*) { return false; }
bool TimeZero(const runtime::FieldType&, const void* value) { return static_cast<const Time*>(value)->IsZero(); }

}  // namespace

std::string FormatRFC3339(Time::Instant t) {
  // Floor rounds towards the past: half a second before the epoch gives second -1, 23:59:59, where
  // truncation would give 00:00:00 of the next day.
  const auto secs = std::chrono::floor<seconds>(t);
  return platform::gocompat::FormatRFC3339({secs.time_since_epoch().count(), 0, 0}, platform::gocompat::Fraction::kNone);
}

errors::Result<Time::Instant> ParseRFC3339(std::string_view s) {
  auto parsed = platform::gocompat::ParseRFC3339(s);
  if (!parsed) return errors::Fail(parsed.error());
  return Time::Instant(seconds(parsed->unix_sec)) + std::chrono::nanoseconds(parsed->nsec);
}

namespace codec {
constinit const runtime::FieldForm kTimeForm{&EncodeTime, &DecodeTime, &TimeNeverEmpty, &TimeZero};
constinit const runtime::FieldType kTime{"v1.Time", &kTimeForm};
}  // namespace codec

}  // namespace pkg::api::meta::v1

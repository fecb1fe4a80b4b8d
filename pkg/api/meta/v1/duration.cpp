/*
 * Connects Duration to the codec runtime as a text field. kDuration points at a form of four
 * functions: encoding formats the nanosecond count as text, decoding goes through ParseDuration,
 * and two predicates tell whether a value is empty or zero.
 */
#include "pkg/api/meta/v1/duration.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fmt/format.h>

#include "platform/gocompat/duration.h"
#include "platform/slog/time.h"

namespace pkg::api::meta::v1 {

namespace {

void EncodeDuration(const runtime::FieldType&, const void* value, runtime::Json& out) {
  out = platform::slog::FormatDuration(static_cast<const Duration*>(value)->duration);
}

errors::Status DecodeDuration(const runtime::FieldType&, const runtime::Json& in, void* value,
                              runtime::DecodeContext&) {
  // Null leaves the target untouched: a Duration already holding 10m still holds 10m afterwards.
  if (in.is_null()) return {};
  // The fresh context carries no record or keys, so the error is built without the caller's
  // position in the document.
  if (!in.is_string()) return errors::Fail(runtime::TypeError(in, "string", runtime::DecodeContext{}));
  auto d = ParseDuration(in.get_ref<const std::string&>());
  if (!d) return errors::Fail(d.error());
  static_cast<Duration*>(value)->duration = *d;
  return {};
}

// Presence and zero are separate questions: a duration of 0 is zero but not empty.
bool DurationEmpty(const runtime::FieldType&, const void*) { return false; }
bool DurationZero(const runtime::FieldType&, const void* value) {
  return static_cast<const Duration*>(value)->duration.count() == 0;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return platform::gocompat::ParseDuration(text);
}

namespace codec {
constinit const runtime::FieldForm kDurationForm{&EncodeDuration, &DecodeDuration, &DurationEmpty,
                                                 &DurationZero};
constinit const runtime::FieldType kDuration{"v1.Duration", &kDurationForm};
}  // namespace codec

}  // namespace pkg::api::meta::v1

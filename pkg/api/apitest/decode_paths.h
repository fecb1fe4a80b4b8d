#pragma once
// Reading JSON text into a typed value both ways, through the parsed document and straight from
// the text, for tests that compare what the two leave behind.

#include <string>
#include <string_view>

#include "pkg/api/runtime/codec.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::apitest {

/// What reading `text` into the value at `value` through the field table `type` leaves: "ok" or
/// "error: <message>", a line break, and the value as Marshal writes it. `direct` reads straight
/// from the text (DecodeText), else through the parsed document (ParseJSON, DecodeValue).
inline std::string ReadOnePath(const runtime::FieldType& type, std::string_view text, void* value, bool direct,
                               const runtime::DecodeOptions& opts = {}) {
  ::platform::errors::Status st;
  if (direct) {
    st = runtime::DecodeText(type, text, value, opts);
  } else if (auto parsed = runtime::ParseJSON(text)) {
    st = runtime::DecodeValue(type, *parsed, value, text, opts);
  } else {
    st = ::platform::errors::Fail(parsed.error());
  }
  auto written = ::platform::gojson::TryMarshal(runtime::EncodeValue(type, value));
  return (st ? std::string("ok") : "error: " + st.error().Message()) + "\n" +
         (written ? *written : "not writable: " + written.error().Message());
}

/// As above, into a copy of `v` (a T read through T's own table).
template <typename T>
std::string ReadOnePath(std::string_view text, T v, bool direct, const runtime::DecodeOptions& opts = {}) {
  return ReadOnePath(T::Codec(), text, &v, direct, opts);
}

}  // namespace pkg::api::apitest

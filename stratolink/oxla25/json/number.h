#pragma once
// JSON number text kept as written, and the number parsing the decoder uses.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/gocompat/floatconv.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::json {

/// A JSON number's text as written.
struct Number {
  std::string text;

  /// The run-time type "json.Number", a string type.
  static platform::rtype::Type rtype_();
  /// Whether t is that type (cheaper than comparing types).
  static bool Is(platform::rtype::Type t) { return t.package() == rtype_().package(); }

  const std::string& String() const { return text; }
  /// The text as a 64-bit float, with strconv's errors ("value out of range", "invalid syntax").
  platform::errors::Result<double> Float64() const;
  /// The text as a base-10 signed 64-bit integer, with strconv's errors.
  platform::errors::Result<std::int64_t> Int64() const;

  friend bool operator==(const Number&, const Number&) = default;
};

/// Whether s is one JSON number and nothing else (no sign but a leading minus, no leading zeros).
bool IsValidNumber(std::string_view s);

/// A float of `bits` (32 or 64) from decimal or hexadecimal text, "inf", "infinity" or "nan"
/// (any case, optional sign); out of range fails with "value out of range" as strconv does.
using platform::gocompat::ParseFloat;

}  // namespace stratolink::oxla25::json

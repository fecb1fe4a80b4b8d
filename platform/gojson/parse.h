#pragma once
// JSON decoding into ordered_json with the syntax rules and error texts of Go's encoding/json.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gojson {

/// A syntax error, with Go's message ("invalid character 'x' looking for beginning of value",
/// "unexpected end of JSON input", ...) and the count of bytes read when it was found.
class SyntaxError : public errors::ErrorImpl {
 public:
  SyntaxError(std::string msg, std::int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Message() const override { return msg_; }
  std::int64_t Offset() const { return offset_; }

 private:
  std::string msg_;
  std::int64_t offset_;
};

struct ParseOptions {
  /// Refuse an object that names the same key twice (otherwise the last value wins and keeps
  /// the first position).
  bool reject_duplicate_keys = false;
  /// A number beyond float64 becomes a raw value holding its text (RawValue) instead of failing
  /// the parse: for decoders of typed records, which skip members they do not know and keep
  /// raw members as read, as Go's decoder does, and judge a number only where a field reads it.
  bool keep_out_of_range_numbers = false;
};

/// Decodes one JSON value (white space around it allowed). Strings are decoded as Go decodes
/// them: invalid UTF-8 and unpaired surrogate escapes become U+FFFD. Numbers without fraction or
/// exponent that fit become signed (else unsigned) 64-bit integers, all others float64; a number
/// beyond float64 fails as Go's "json: cannot unmarshal number ... into Go value of type
/// float64" (unless keep_out_of_range_numbers). Nesting deeper than 10000 levels fails as in Go.
errors::Result<nlohmann::ordered_json> Parse(std::string_view text, const ParseOptions& opts = {});

/// The value Parse gives the number literal `lit` (valid JSON number text): a signed, else an
/// unsigned 64-bit integer when it has no fraction or exponent and fits, else float64. False when
/// it is beyond float64 (Parse fails on it).
bool NumberValue(std::string_view lit, nlohmann::ordered_json& out);

/// KindName of the value whose JSON text begins with the byte `first`.
constexpr std::string_view KindOfText(char first) {
  switch (first) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

/// KindName of a raw value (raw.h): the kind its text begins with; "null" for other binary values.
std::string_view RawKindName(const nlohmann::ordered_json& v);

/// How Go's decoder names the kind of a JSON value in its messages: "string", "bool", "number",
/// "array", "object" or "null"; a raw value (raw.h) by the kind of its text.
inline std::string_view KindName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return "number";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::binary:
      return RawKindName(v);
    default:
      return "null";
  }
}

}  // namespace platform::gojson

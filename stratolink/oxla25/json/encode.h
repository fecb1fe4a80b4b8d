#pragma once
// Writing values of the program's types as JSON text, led by their run-time type information
// and the `json` annotations of record fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/discriminator.h"

namespace stratolink::oxla25::json {

/// A value of a type that has no JSON form (a map whose keys cannot be keys).
class UnsupportedTypeError : public platform::errors::ErrorImpl {
 public:
  platform::rtype::Type Type;
  std::string Message() const override { return "json: unsupported type: " + Type.String(); }
};

/// A value that has no JSON form: NaN or an infinity, a cycle, nesting beyond the limit.
class UnsupportedValueError : public platform::errors::ErrorImpl {
 public:
  std::string Str;
  std::string Message() const override { return "json: unsupported value: " + Str; }
};

/// Most references, lists and maps nested inside each other that are written; deeper values
/// fail with UnsupportedValueError.
inline constexpr std::size_t kMaxEncodeDepth = 10000;

struct EncodeOptions {
  /// Write <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = true;
  /// Type discriminators: on when both member names are set.
  std::string discriminator_type_field = {};
  std::string discriminator_value_field = {};
  std::uint8_t discriminator_encode_mode = 0;
  /// The name written for a type; none means ShortName.
  TypeToDiscriminatorFunc type_to_discriminator = {};
};

/// Appends the JSON text of the value at v of type t to out; on failure out holds a partial text.
platform::errors::Status Encode(std::string& out, platform::rtype::Type t, const void* v,
                                const EncodeOptions& opts = {});

/// The JSON text of the value at v of type t.
platform::errors::Result<std::string> Marshal(platform::rtype::Type t, const void* v, const EncodeOptions& opts = {});

template <class T>
platform::errors::Result<std::string> Marshal(const T& v, const EncodeOptions& opts = {}) {
  return Marshal(platform::rtype::TypeOf<T>(), &v, opts);
}

}  // namespace stratolink::oxla25::json

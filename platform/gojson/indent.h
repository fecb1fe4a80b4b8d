#pragma once
// Reshaping valid JSON text: re-indenting, compacting and escaping the characters that are
// unsafe inside HTML.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gojson {

/// Appends src re-indented: each element and member on its own line starting with prefix and
/// one indent per level, a space after each colon, empty objects and lists kept as "{}" and
/// "[]", bytes after the value copied. On a syntax error dst is left as it was and the error
/// (offset counted from the start of src) is returned.
errors::Status Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);

/// Appends src without insignificant white space; with escape, <, >, &, U+2028 and U+2029 are
/// written as \u escapes anywhere. On a syntax error dst is left as it was.
errors::Status Compact(std::string& dst, std::string_view src, bool escape);

/// Appends src with <, >, &, U+2028 and U+2029 written as \u003c, \u003e, \u0026, \u2028 and
/// \u2029.
void HTMLEscape(std::string& dst, std::string_view src);

}  // namespace platform::gojson

#pragma once
// JSON encoding with the exact output of Go's encoding/json: string escaping, number forms,
// indentation and key order. Objects keep their member order (as Go keeps struct field order)
// unless sort_keys asks for the sorted order Go gives map keys.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gojson {

struct Options {
  /// Indentation as Go's MarshalIndent / Encoder.SetIndent: every element on its own line that
  /// begins with prefix and one indent per level; the first line has no prefix. Both empty
  /// gives the compact form.
  std::string prefix = {};
  std::string indent = {};
  /// Write <, > and & as \u003c, \u003e, \u0026 (Go's default; Encoder.SetEscapeHTML(false)
  /// turns it off).
  bool escape_html = true;
  /// Sort the members of every object by key in byte order (Go's order for map keys).
  bool sort_keys = false;
  /// End with a line feed, as json.Encoder.Encode does.
  bool final_newline = false;
};

/// The encoding of v. A float that is NaN or infinite (which Go refuses) is written as null;
/// use TryMarshal where such values may occur. Binary values are written as standard base64
/// text, as Go writes []byte.
std::string Marshal(const nlohmann::ordered_json& v, const Options& opts = {});

/// As Marshal, but a NaN or infinite float fails with Go's error text
/// ("json: unsupported value: NaN", "... +Inf", "... -Inf").
errors::Result<std::string> TryMarshal(const nlohmann::ordered_json& v, const Options& opts = {});

/// Appends s as a JSON string with Go's escaping: \" \\ \b \f \n \r \t, other control
/// characters as \u00XX, <, > and & as \u003c, \u003e, \u0026 when escape_html, U+2028 and
/// U+2029 as \u2028 and \u2029, every invalid UTF-8 byte as \ufffd. Without short_bf, backspace
/// and form feed are written as \u0008 and \u000c.
void AppendQuotedString(std::string& out, std::string_view s, bool escape_html, bool short_bf = true);

/// Go's JSON form of a finite float64: the shortest text that reads back as f, in exponent
/// form when |f| < 1e-6 or |f| >= 1e21 (1e-07 written as 1e-7), integers without ".0". With bits
/// 32, f is a float32: its shortest digits, and the bounds compared in float32.
std::string FormatFloat(double f, int bits = 64);

}  // namespace platform::gojson

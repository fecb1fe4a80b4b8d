#pragma once
// Raw JSON values: text kept as read (Go's json.RawMessage and the Marshaler types that hold
// their text), with the spans of parsed values and Go's compaction of raw text on output.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/errors/errors.h"

namespace platform::gojson {

/// The binary subtype that marks a value holding raw JSON text (see RawValue).
inline constexpr std::uint64_t kRawSubtype = 0x4a52;

/// A value that Marshal writes as the JSON text `text` compacted as Go compacts the output of a
/// Marshaler: white space between tokens dropped, <, > and & in strings escaped when HTML
/// escaping is on, U+2028 and U+2029 escaped; escapes, number text and key order kept. Text that
/// is not one valid JSON value makes TryMarshal fail ("json: error calling MarshalJSON for type
/// json.RawMessage: ...") and Marshal write null in its place.
nlohmann::ordered_json RawValue(std::string text);
/// Whether v was made by RawValue; RawText gives its text.
bool IsRaw(const nlohmann::ordered_json& v);
std::string_view RawText(const nlohmann::ordered_json& v);

/// Go's json.Compact of one JSON value (`escape_html` as Go's encoder does for Marshaler output);
/// fails with the parser's syntax error for text that is not one valid value.
errors::Result<std::string> Compact(std::string_view text, bool escape_html = true);

/// The byte spans of the values of a parsed document: for every value of `root` (which Parse
/// made from `text`), the text it was read from. Where an object names a key twice the span is
/// that of the value kept (the last).
using SpanIndex = std::unordered_map<const nlohmann::ordered_json*, std::string_view>;
SpanIndex ValueSpans(std::string_view text, const nlohmann::ordered_json& root);

}  // namespace platform::gojson

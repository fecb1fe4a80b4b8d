#pragma once
// Decoding the content of a JSON string (the bytes between its quotes).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::gojson {

/// Decodes the escapes of `content` as Go's decoder does: a surrogate escape that does not pair
/// and invalid UTF-8 become U+FFFD; a control byte, a bare quote or an unknown escape make the
/// content invalid (nullopt). When nothing needs decoding the result views `content` itself;
/// otherwise it views `scratch`, which is overwritten.
std::optional<std::string_view> Unquote(std::string_view content, std::string& scratch);

/// Length of the longest prefix of `s` made of bytes that stand for themselves in a JSON string:
/// printable ASCII other than the quote and the backslash.
std::size_t PlainPrefix(std::string_view s);

}  // namespace platform::gojson

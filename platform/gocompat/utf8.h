#pragma once
// UTF-8 decoding with the rules of Go's unicode/utf8 package.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::gocompat {

inline constexpr char32_t kRuneError = 0xFFFD;

/// Decodes the first code point of s (s not empty). An invalid or truncated sequence, an
/// overlong form or a surrogate gives (U+FFFD, 1), exactly as Go's utf8.DecodeRuneInString.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

/// Appends the UTF-8 form of r; surrogates and values beyond U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

/// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace platform::gocompat

#pragma once
// Case-insensitive comparison of object keys with field names, chosen once per name after the
// characters it holds.

#include <string_view>

namespace platform::gojson {

/// Compares a field name s with a key t.
using EqualFoldFunc = bool (*)(std::string_view s, std::string_view t);

/// The comparison for name: Unicode simple folding when it has a byte from 0x80 on;
/// EqualFoldRight when it holds k, K, s or S; ASCIIEqualFold when it has a byte that is not a
/// letter; else SimpleLetterEqualFold.
EqualFoldFunc FoldFunc(std::string_view name);

/// t spells the ASCII name s ignoring letter case, where KELVIN SIGN may stand for k or K and
/// LATIN SMALL LETTER LONG S for s or S.
bool EqualFoldRight(std::string_view s, std::string_view t);
/// Same length, each byte equal or both letters equal ignoring case.
bool ASCIIEqualFold(std::string_view s, std::string_view t);
/// Same length, each pair equal once bit 0x20 is cleared (s made of ASCII letters only).
bool SimpleLetterEqualFold(std::string_view s, std::string_view t);
/// Character by character under Unicode simple case folding; invalid UTF-8 reads as U+FFFD.
bool UnicodeEqualFold(std::string_view s, std::string_view t);

/// The simple case folding of r (r itself when it has none).
char32_t SimpleFold(char32_t r);

}  // namespace platform::gojson

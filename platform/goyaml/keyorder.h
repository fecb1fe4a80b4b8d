#pragma once
// The order in which Go's YAML encoder writes map keys.

#include <string_view>

namespace platform::goyaml {

/// Key order of the encoder: compares code point by code point; at the first difference two
/// letters compare by code point, a non-letter sorts before a letter, and runs of digits
/// compare by their numeric value (so "a2" < "a10" and "_x" < "Ax"); a prefix sorts first.
bool KeyLess(std::string_view a, std::string_view b);

}  // namespace platform::goyaml

#pragma once
// Number and text helpers of the log handlers.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::slog {

inline constexpr char32_t kRuneError = 0xFFFD;

/// Decodes the first UTF-8 sequence of s (not empty): the code point and its width, or
/// (kRuneError, 1) for a byte that does not start a valid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

/// The shortest text that reads back as f, as Go's %v prints a float: plain digits when the
/// decimal exponent is from -4 to 5 ("123456", "0.0001"), else the exponent form ("1e+06",
/// "1.5e-07"); "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double f);

}  // namespace platform::slog

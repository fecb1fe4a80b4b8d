#pragma once
// Floating-point text with the forms and error texts of Go's strconv package.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gocompat {

/// Go's strconv.FormatFloat(f, fmt, -1, bits) for fmt 'e', 'f' or 'g' and bits 32 or 64: the
/// fewest digits that read back as f at that precision; "+Inf", "-Inf", "NaN".
std::string FormatFloat(double f, char fmt, int bits);

/// Go's strconv.ParseFloat for bits 32 or 64: decimal and hexadecimal forms, "inf", "infinity"
/// and "nan" in any case; errors "strconv.ParseFloat: parsing %q: invalid syntax" and
/// "... value out of range" (matching ErrSyntax and ErrRange). Underscores are refused.
errors::Result<double> ParseFloat(std::string_view s, int bits);

}  // namespace platform::gocompat

#pragma once
// Shortest round-trip formatting of float64 values in the forms of Go's strconv.FormatFloat.

#include <string>

namespace platform::gojson {

/// Go's strconv.FormatFloat(f, fmt, -1, bits) for fmt 'e', 'f' or 'g': the fewest digits that
/// read back as f (as a float32 when bits is 32); "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloatShortest(double f, char fmt, int bits = 64);

}  // namespace platform::gojson

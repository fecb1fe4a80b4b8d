#pragma once
// Shortest round-trip formatting of float64 values in the forms of Go's strconv.FormatFloat.

#include <string>

namespace platform::gojson {

/// Go's strconv.FormatFloat(f, fmt, -1, 64) for fmt 'e', 'f' or 'g': the fewest digits that
/// read back as f; "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloatShortest(double f, char fmt);

}  // namespace platform::gojson

#pragma once
// Shortest round-trip formatting of float values in the forms of Go's strconv.FormatFloat.

#include <string>

#include "platform/gocompat/floatconv.h"

namespace platform::gojson {

/// Go's strconv.FormatFloat(f, fmt, -1, bits) for fmt 'e', 'f' or 'g': the fewest digits that
/// read back as f (as a float32 when bits is 32); "+Inf", "-Inf" and "NaN" for the special values.
inline std::string FormatFloatShortest(double f, char fmt, int bits = 64) {
  return gocompat::FormatFloat(f, fmt, bits);
}

}  // namespace platform::gojson

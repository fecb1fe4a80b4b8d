#pragma once
// How a YAML 1.1 reader (as Go's YAML decoder applies it) types an unquoted scalar. The encoder
// uses it to decide which strings must be quoted to read back as strings.

#include <string_view>

namespace platform::goyaml {

enum class PlainTag { kStr, kNull, kBool, kInt, kFloat, kTimestamp };

/// The type a plain (unquoted) scalar with this text reads as: "", "~" and null forms are
/// null; y/yes/true/on and n/no/false/off in their lower, capitalised and upper forms are
/// booleans; decimal, 0x/0o/0b/0 prefixed integers with optional sign and "_" are integers;
/// decimal floats, ".5", ".inf", ".nan" are floats; dates such as 2001-12-14 and RFC 3339
/// times are timestamps. Everything else is a string.
PlainTag ResolvePlain(std::string_view s);

/// Whether s has the YAML 1.1 base 60 form (1:20, -3:25:45.5), which some readers take as a
/// number.
bool IsBase60Float(std::string_view s);

/// Whether a string must be quoted so that it reads back as the same string. A plain "<<"
/// resolves as a string but is a merge key where a mapping key is read, so it is quoted too.
inline bool ReadsAsOtherType(std::string_view s) {
  return ResolvePlain(s) != PlainTag::kStr || IsBase60Float(s) || s == "<<";
}

}  // namespace platform::goyaml

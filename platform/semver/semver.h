#pragma once
// Semantic versions in the "v"-prefixed form ("v1.2.3-rc.1+build"); "v1" and "v1.2" are accepted
// as shorthands for "v1.0.0" and "v1.2.0".

#include <optional>
#include <string>
#include <string_view>

namespace platform::semver {

struct Version {
  std::string major, minor, patch;  // decimal digits, no leading zeros
  std::string prerelease;           // with its leading "-", or empty
  std::string build;                // with its leading "+", or empty
  bool shorthand = false;           // written as "vX" or "vX.Y"
};

/// Parses the prefixed form; nothing when the text is not a valid version.
std::optional<Version> ParsePrefixed(std::string_view v);

/// Whether the text is a valid "v"-prefixed semantic version.
inline bool IsValid(std::string_view v) { return ParsePrefixed(v).has_value(); }

}  // namespace platform::semver

#pragma once
// Semantic versions ("v1.2.3-rc.1+build") and constraints over them (">= 1.36.0, < 2").
//
// One grammar, two modes: the prefixed form requires the leading "v", the lenient form allows
// it to be left out. Both accept "1" and "1.2" (or "v1", "v1.2") as shorthands for "1.0.0" and
// "1.2.0". Numbers carry no leading zeros and are compared by value, of any length.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::semver {

struct Version {
  std::string major, minor, patch;  // decimal digits, no leading zeros
  std::string prerelease;           // with its leading "-", or empty
  std::string build;                // with its leading "+", or empty
  bool shorthand = false;           // written as "vX" or "vX.Y"

  /// "major.minor.patch" followed by the pre-release and build parts, without a "v".
  std::string String() const;
};

/// Whether the leading "v" must be written.
enum class Prefix { kRequired, kOptional };

/// Parses a version; the error reads "invalid semantic version".
errors::Result<Version> Parse(std::string_view v, Prefix prefix);

/// Parses the prefixed form; nothing when the text is not a valid version.
std::optional<Version> ParsePrefixed(std::string_view v);

/// Whether the text is a valid "v"-prefixed semantic version.
inline bool IsValid(std::string_view v) { return ParsePrefixed(v).has_value(); }

/// Precedence order: negative when a comes before b, 0 when equal, positive after. The build
/// part plays no part; a version with a pre-release part comes before the same version without.
int Compare(const Version& a, const Version& b);

/// A constraint: alternatives separated by "||", each a list of comparisons all of which must
/// hold, separated by commas or blanks. A comparison is an operator ("=", "==", "!=", ">", ">=",
/// "<", "<=", none meaning "=") and a version in the lenient form, blanks allowed between the
/// two: ">= 1.36.0", ">=1.2, <2 || 3.0.0".
class Constraints {
 public:
  /// Parses text; the error reads "improper constraint: <text>".
  static errors::Result<Constraints> Parse(std::string_view text);

  /// Whether v satisfies some alternative.
  bool Check(const Version& v) const;

 private:
  enum class Op { kEq, kNe, kGt, kGe, kLt, kLe };
  struct Comparison {
    Op op;
    Version version;
  };
  std::vector<std::vector<Comparison>> alternatives_;
};

}  // namespace platform::semver

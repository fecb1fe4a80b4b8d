#pragma once
// Path patterns of local sources and copies: slash-separated, one glob per path element ("*",
// "?", "[...]"), "**" for any number of elements. A pattern selects the paths it matches and
// everything below them.

#include <string>
#include <string_view>
#include <vector>

namespace platform::buildengine::fsutil {

class PatternMatcher {
 public:
  PatternMatcher() = default;
  explicit PatternMatcher(const std::vector<std::string>& patterns);

  bool Empty() const { return patterns_.empty(); }
  /// Whether rel (relative, slash-separated) or a directory above it matches a pattern.
  bool Matches(std::string_view rel) const;
  /// For a directory rel that does not match: whether some path below it could.
  bool MayMatchBelow(std::string_view rel) const;

 private:
  std::vector<std::vector<std::string>> patterns_;
};

/// Splits a relative or absolute path into its elements, dropping "." and empty ones.
std::vector<std::string> SplitPath(std::string_view p);

}  // namespace platform::buildengine::fsutil

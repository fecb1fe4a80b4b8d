#pragma once
// Lexical path operations on slash-separated paths, with the results of Go's path/filepath.

#include <string>
#include <string_view>

namespace pkg::file {

/// The shortest equivalent path: repeated slashes, "." elements and ".." after a named element
/// removed, ".." at the start of a rooted path dropped; "." for an empty result.
std::string Clean(std::string_view path);

/// The non-empty elements joined with "/" and cleaned; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);

/// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view path);

/// The last element, trailing slashes removed: "." for an empty path, "/" for slashes only.
std::string Base(std::string_view path);

}  // namespace pkg::file

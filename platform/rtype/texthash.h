#pragma once
// A hash of text that takes every string form alike, so maps keyed by std::string can be searched
// with views (with std::equal_to<> as the comparison).

#include <cstddef>
#include <functional>
#include <string_view>

namespace platform::rtype {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace platform::rtype

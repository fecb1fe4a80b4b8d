#pragma once
// A first pass over JSON text for decoders that read the text straight into typed values: it
// says whether the text is one that such a decoder may read without a parsed document (so that
// it never has to take back what it wrote), and counts the elements of every array.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::gojson {

struct Outline {
  /// Every array of the text in text order: the offset of its '[' and its element count.
  std::vector<std::pair<std::size_t, std::size_t>> arrays;
};

struct OutlineLimits {
  /// Most objects and arrays open at once.
  std::size_t depth = 512;
  /// Most members of one object.
  std::size_t members = 64;
};

/// The outline of `text` when it is one JSON value that Parse takes whole (no syntax error, every
/// number within float64) and, beyond that, whose objects name each key once, whose keys are
/// printable ASCII without escapes, and which stays within `limits`; nullopt otherwise.
std::optional<Outline> OutlineOf(std::string_view text, const OutlineLimits& limits = {});

}  // namespace platform::gojson

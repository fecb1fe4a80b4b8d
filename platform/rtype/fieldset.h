#pragma once
// Which fields of one record a decoder has filled so far: a bit per field index, kept in place for
// records of up to 256 fields and on the heap beyond. A decoder keeps one per open record and
// reuses it from record to record, so that a record costs a few words cleared, not a map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::rtype {

class FieldSet {
 public:
  /// Empties the set for a record of n fields.
  void Reset(std::size_t n) {
    n_ = n;
    if (n <= 64 * kInPlace) {
      in_place_ = {};
      words_ = in_place_.data();
    } else {
      heap_.assign((n + 63) / 64, 0);
      words_ = heap_.data();
    }
  }
  /// Adds field i (below the n of Reset); whether it was in the set already.
  bool TestAndSet(std::size_t i) {
    if (i >= n_) return false;
    std::uint64_t& w = words_[i / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const bool was = (w & bit) != 0;
    w |= bit;
    return was;
  }

  FieldSet() = default;
  FieldSet(const FieldSet&) = delete;
  FieldSet& operator=(const FieldSet&) = delete;

 private:
  static constexpr std::size_t kInPlace = 4;
  std::array<std::uint64_t, kInPlace> in_place_{};
  std::vector<std::uint64_t> heap_;
  std::uint64_t* words_ = in_place_.data();
  std::size_t n_ = 0;
};

}  // namespace platform::rtype

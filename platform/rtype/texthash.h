#pragma once
// A hash of text that takes every string form alike, so maps keyed by std::string can be searched
// with views (with std::equal_to<> as the comparison). It is keyed with a random value of this
// process, so a peer that sends the keys cannot pick many with one hash.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::rtype {

/// The 64-bit SipHash-2-4 of the bytes of s under the 128-bit key (k0, k1), each half read as a
/// little-endian word.
std::uint64_t SipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view s);

/// Two random words drawn once per process (the first also seeds the slots of rtype maps).
struct HashKey {
  std::uint64_t k0, k1;
};
const HashKey& ProcessHashKey();

/// SipHash-2-4 of s under this process's key.
inline std::size_t HashText(std::string_view s) {
  const HashKey& k = ProcessHashKey();
  return static_cast<std::size_t>(SipHash24(k.k0, k.k1, s));
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return HashText(s); }
};

}  // namespace platform::rtype

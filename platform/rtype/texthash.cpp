/*
 * Hashes text with keyed SipHash and supplies this process's key. Whole 8-byte words are absorbed
 * first, then one last block, then four closing rounds; the key is made on the first request and
 * stays the same for later calls.
 */
#include "platform/rtype/texthash.h"

#include <chrono>
#include <cstring>
#include <random>

namespace platform::rtype {

namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

// Built byte by byte, so neither alignment nor the host's byte order matters.
std::uint64_t LoadLE(const unsigned char* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

}  // namespace

std::uint64_t SipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view s) {
  SipState st{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
              k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) st.Absorb(LoadLE(p + i, 8));
  // The last block is absorbed even with no bytes left over: for n = 11 it holds bytes 8 to 10
  // with 11 in the top byte, for n = 16 only the length.
  st.Absorb(LoadLE(p + i, n - i) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  st.v2 ^= 0xff;
  st.Round();
  st.Round();
  st.Round();
  st.Round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

const HashKey& ProcessHashKey() {
  static const HashKey key = [] {
    // The clocks give both words a start that stays in use if random_device throws.
    HashKey k{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
              static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    try {
      std::random_device rd;
      k.k0 ^= (std::uint64_t{rd()} << 32) ^ rd();
      k.k1 ^= (std::uint64_t{rd()} << 32) ^ rd();
    } catch (...) {
    }
    return k;
  }();
  return key;
}

}  // namespace platform::rtype

#pragma once
// Decoding the content of a JSON string (the bytes between its quotes).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::gojson {

/// Decodes the escapes of `content` as Go's decoder does: a surrogate escape that does not pair
/// and invalid UTF-8 become U+FFFD; a control byte, a bare quote or an unknown escape make the
/// content invalid (nullopt). When nothing needs decoding the result views `content` itself;
/// otherwise it views `scratch`, which is overwritten.
std::optional<std::string_view> Unquote(std::string_view content, std::string& scratch);

/// Length of the longest prefix of `s` made of bytes that stand for themselves in a JSON string:
/// printable ASCII other than the quote and the backslash.
inline std::size_t PlainPrefix(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while sixteen are left: as signed values, control bytes and bytes
  // above ASCII are all below the blank.
  const __m128i blank = _mm_set1_epi8(' '), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; s.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  // Eight bytes at a time while eight are left: a zero byte of x shows as the top bit of that
  // byte in zeros(x). The last few bytes go one by one.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80, kLow7 = kOnes * 0x7f;
  const auto zeros = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x) & kHigh; };
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t w;  // byte k of the text in bits 8k to 8k+7
    std::memcpy(&w, s.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const std::uint64_t special = zeros(w & (kOnes * 0xe0)) | zeros(w ^ (kOnes * '"')) |
                                  zeros(w ^ (kOnes * '\\')) | (w & kHigh);
    if (special) return i + static_cast<std::size_t>(std::countr_zero(special)) / 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace platform::gojson

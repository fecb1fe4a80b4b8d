/*
 * Decodes, encodes and validates UTF-8 one code point at a time. A malformed sequence decodes as
 * kRuneError with a width of 1, so a caller can step over one byte and go on; validation relies on
 * that pair. Decoding reads the first byte unchecked, so its input must not be empty.
 */
#include "platform/gocompat/utf8.h"

namespace platform::gocompat {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const std::pair<char32_t, std::size_t> bad{kRuneError, 1};
  std::size_t n = 0;
  // Bounds for the second byte, narrowed below to refuse overlong forms (E0, F0), surrogates (ED)
  // and values above 0x10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < 2 || byte(1) < lo || byte(1) > hi) return bad;
  for (std::size_t i = 2; i < n; ++i)
    if (s.size() <= i || byte(i) < 0x80 || byte(i) > 0xBF) return bad;
  char32_t r = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  // For C3 BC, r starts as 3 and becomes 3 * 64 + 0x3C = 0xFC.
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (byte(i) & 0x3F);
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    // The width tells the cases apart: a real U+FFFD in the text is three bytes wide and valid.
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

}  // namespace platform::gocompat

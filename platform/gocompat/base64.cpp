/*
 * Packs each three bytes into a 24-bit number and cuts it into four 6-bit alphabet indices, and
 * does the reverse for decoding. Encoding cannot fail, while decoding stops at the first malformed
 * byte and returns its error without the bytes decoded so far. Neither direction keeps state
 * between calls.
 */
#include "platform/gocompat/base64.h"

#include <cstdint>

namespace platform::gocompat {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit index, or -1 for a character outside the alphabet; '=' and line breaks also
// give -1, so the decoder sorts those out itself.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The uint8_t casts keep a char with its top bit set from sign-extending over the other bytes.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One byte left over gives two characters and "==", two give three and "=". For "f" (0x66), v
    // is 0x660000, so the indices are 25 and 32: "Zg==".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(data[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

errors::Result<std::string> Base64Decode(std::string_view text) {
  // Quantum by quantum, as Go's StdEncoding: line breaks are skipped anywhere; an error names
  // the offending byte's position in text.
  auto corrupt = [](std::size_t at) {
    return errors::Fail(errors::Errorf("illegal base64 data at input byte {}", at));
  };
  auto is_break = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  while (si < text.size()) {
    int v[4] = {0, 0, 0, 0};
    std::size_t have = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == text.size()) {
        if (j == 0) return out;
        // Text ending inside a quantum is blamed on the quantum's start: "Zm9vY" stops with si 5
        // and j 1, giving 4.
        return corrupt(si - j);
      }
      const char in = text[si++];
      if (int d = Value(in); d >= 0) {
        v[j] = d;
        continue;
      }
      if (is_break(in)) {
        // Cancels the loop's ++j so that a break takes no place in the quantum; at j 0 the
        // unsigned value wraps and comes back to 0.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only in the last two places of the last quantum.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < text.size() && is_break(text[si])) ++si;
        if (si == text.size()) return corrupt(text.size());
        if (text[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < text.size() && is_break(text[si])) ++si;
      if (si < text.size()) return corrupt(si);  // something after the padding
      // With padding at j 2 one byte is written below, at j 3 two.
      have = j;
      break;
    }
    const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                            std::uint32_t(v[3]);
    out += char(n >> 16);
    if (have > 2) out += char((n >> 8) & 0xff);
    if (have > 3) out += char(n & 0xff);
    while (si < text.size() && is_break(text[si])) ++si;
  }
  return out;
}

}  // namespace platform::gocompat

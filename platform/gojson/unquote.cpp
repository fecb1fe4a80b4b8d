/*
 * Decodes the content of a JSON string in two passes. The first looks for a byte that needs work
 * and, finding none, returns the input itself without touching the scratch buffer; the second
 * copies the prefix passed so far into the buffer and goes on from the stopping byte, decoding
 * escapes and replacing broken UTF-8. Runs of plain ASCII go through PlainPrefix in both.
 */
#include "platform/gojson/unquote.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/gocompat/utf8.h"

namespace platform::gojson {
namespace {

// The four hex digits at the start of s, or -1.
int HexRune(std::string_view s) {
  if (s.size() < 4) return -1;
  int r = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[i];
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + d;
  }
  return r;
}

bool IsSurrogate(int r) { return r >= 0xD800 && r < 0xE000; }

}  // namespace

std::optional<std::string_view> Unquote(std::string_view s, std::string& scratch) {
  std::size_t r = PlainPrefix(s);
  while (r < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[r]);
    if (c == '\\' || c == '"' || c < ' ') break;
    if (c < 0x80) {
      r += PlainPrefix(s.substr(r));
      continue;
    }
    auto [rune, size] = gocompat::DecodeRune(s.substr(r));
    // A real U+FFFD in the text also decodes to kRuneError, but with size 3; size 1 marks a broken
    // byte.
    if (rune == gocompat::kRuneError && size == 1) break;
    r += size;
  }
  if (r == s.size()) return s;

  scratch.clear();
  scratch.reserve(s.size() + 8);
  scratch.append(s.substr(0, r));
  while (r < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[r]);
    if (c == '\\') {
      if (++r >= s.size()) return std::nullopt;
      switch (s[r]) {
        case '"': case '\\': case '/': case '\'':
          scratch += s[r];
          ++r;
          continue;
        case 'b': scratch += '\b'; ++r; continue;
        case 'f': scratch += '\f'; ++r; continue;
        case 'n': scratch += '\n'; ++r; continue;
        case 'r': scratch += '\r'; ++r; continue;
        case 't': scratch += '\t'; ++r; continue;
        case 'u': break;
        default: return std::nullopt;
      }
      const int rr = HexRune(s.substr(r + 1));
      if (rr < 0) return std::nullopt;
      // Past the u and its four digits: r stood on the u.
      r += 5;
      char32_t out = static_cast<char32_t>(rr);
      if (IsSurrogate(rr)) {
        out = gocompat::kRuneError;
        // A high surrogate pairs with a low one escaped right after it; otherwise the next
        // escape is read on its own.
        if (rr < 0xDC00 && s.substr(r, 2) == "\\u") {
          const int lo = HexRune(s.substr(r + 2));
          if (lo >= 0xDC00 && lo < 0xE000) {
            // Worked through for d83d and de00: 0x3d shifted by 10 is 0xf400, the low part adds
            // 0x200, and with 0x10000 the result is 0x1f600.
            out = 0x10000 + ((static_cast<char32_t>(rr) - 0xD800) << 10) +
                  (static_cast<char32_t>(lo) - 0xDC00);
            r += 6;
          }
        }
      }
      gocompat::AppendRune(scratch, out);
      continue;
    }
    if (c == '"' || c < ' ') return std::nullopt;
    if (c < 0x80) {
      const std::size_t n = PlainPrefix(s.substr(r));
      scratch.append(s.substr(r, n));
      r += n;
      continue;
    }
    // Here a broken byte is not a stop: it comes back as kRuneError with size 1, so U+FFFD is
    // written and one byte skipped.
    auto [rune, size] = gocompat::DecodeRune(s.substr(r));
    gocompat::AppendRune(scratch, rune);
    r += size;
  }
  return std::string_view(scratch);
}

}  // namespace platform::gojson

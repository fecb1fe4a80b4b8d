/*
 * Compares object keys with field names ignoring case, using a test fitted to the characters of
 * the name. One pass over the name picks a comparison function, which can then serve for many
 * keys. The choice depends on the name alone, so the arguments are not interchangeable: the name
 * goes first, the key second. Only the Unicode comparison consults the folding table; the others
 * work on bytes, with two non-ASCII characters checked by hand.
 */
#include "platform/gojson/fold.h"

#include <algorithm>

#include "platform/gocompat/utf8.h"
#include "platform/gojson/casefold.gen.h"

namespace platform::gojson {
namespace {

constexpr char32_t kKelvin = 0x212A;
constexpr char32_t kLongS = 0x017F;

unsigned char LowerASCII(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

char32_t SimpleFold(char32_t r) {
  const auto* begin = std::begin(casefold::kSimpleFolds);
  const auto* end = std::end(casefold::kSimpleFolds);
  // The binary search needs the table sorted by code. A character that is not in it folds to
  // itself.
  const auto* it = std::lower_bound(begin, end, r, [](const casefold::Entry& e, char32_t v) { return e.code < v; });
  return (it != end && it->code == r) ? static_cast<char32_t>(it->folded) : r;
}

EqualFoldFunc FoldFunc(std::string_view name) {
  bool non_letter = false, special = false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return UnicodeEqualFold;
    const unsigned char lower = LowerASCII(c);
    if (lower == 'k' || lower == 's') special = true;
    if (!IsLetter(c)) non_letter = true;
  }
  // Tested before non_letter: a name such as "a_s" sets both flags, and ASCIIEqualFold would miss
  // the non-ASCII spelling of s.
  if (special) return EqualFoldRight;
  if (non_letter) return ASCIIEqualFold;
  return SimpleLetterEqualFold;
}

// Walks the name byte by byte while j runs through the key at its own pace, since U+212A takes
// three bytes and U+017F two; hence there is no length check up front. "mask" against "ma",
// U+017F, U+212A ends at j = 1 + 1 + 2 + 3 = 7, the size of the key.
bool EqualFoldRight(std::string_view s, std::string_view t) {
  std::size_t j = 0;
  for (const char ch : s) {
    if (j >= t.size()) return false;
    const auto sb = static_cast<unsigned char>(ch);
    const auto tb = static_cast<unsigned char>(t[j]);
    if (tb < 0x80) {
      if (sb != tb) {
        const unsigned char lower = LowerASCII(sb);
        if (!IsLetter(lower) || lower != LowerASCII(tb)) return false;
      }
      ++j;
      continue;
    }
    auto [r, size] = gocompat::DecodeRune(t.substr(j));
    const unsigned char lower = LowerASCII(sb);
    if (!((lower == 's' && r == kLongS) || (lower == 'k' && r == kKelvin))) return false;
    j += size;
  }
  return j == t.size();
}

bool ASCIIEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(t[i]);
    if (a == b) continue;
    if (!IsLetter(a) || !IsLetter(b) || LowerASCII(a) != LowerASCII(b)) return false;
  }
  return true;
}

bool SimpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  // Clearing 0x20 turns 'i' (0x69) into 'I' (0x49), but also '1' (0x31) into 0x11, so a name with
  // non-letters must not come here.
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & ~0x20u) != (static_cast<unsigned char>(t[i]) & ~0x20u)) return false;
  return true;
}

bool UnicodeEqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    auto [a, na] = gocompat::DecodeRune(s);
    auto [b, nb] = gocompat::DecodeRune(t);
    s.remove_prefix(na);
    t.remove_prefix(nb);
    if (a != b && SimpleFold(a) != SimpleFold(b)) return false;
  }
  return s.empty() && t.empty();
}

}  // namespace platform::gojson

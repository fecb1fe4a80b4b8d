#include "platform/goyaml/keyorder.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <string>

#include "platform/gocompat/utf8.h"

namespace platform::goyaml {
namespace {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = gocompat::DecodeRune(s.substr(i));
    out += r;
    i += w;
  }
  return out;
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return true;
  return iswalpha_l(static_cast<wint_t>(r), utf8) != 0;
}

bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }

}  // namespace

bool KeyLess(std::string_view as, std::string_view bs) {
  const std::u32string a = Runes(as), b = Runes(bs);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool al = IsLetter(a[i]), bl = IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return bl;
    // Neither is a letter: compare the digit runs starting here by value. A zero that continues
    // a number with non-zero digits before it does not start a new, smaller number.
    // Accumulated with wrap-around, as 64-bit integers overflow in Go.
    std::uint64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (std::size_t j = i; j-- > 0 && IsDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    std::size_t ai = i, bi = i;
    for (; ai < a.size() && IsDigit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && IsDigit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return static_cast<std::int64_t>(an) < static_cast<std::int64_t>(bn);
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

}  // namespace platform::goyaml

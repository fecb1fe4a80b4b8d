/*
 * Quotes text for messages and reads booleans and integers by Go's rules. The quoting functions
 * walk the text with DecodeRune and let IsPrint decide what may stand as it is; their bounded
 * forms cut the text first and quote the piece after. ParseUint and ParseInt leave the digits to
 * ParseDigits, which returns a 64-bit magnitude and an overflow flag, then apply their own bit
 * limits and put the function name and the quoted input around any error.
 */
#include "platform/gocompat/strconv.h"

#include <fmt/format.h>

#include "platform/gocompat/utf8.h"

namespace platform::gocompat {

// ParseDigits returns this one bare, and its callers compare with it to tell bad digits from an
// invalid base.
const errors::Error ErrSyntax = errors::New("invalid syntax");
const errors::Error ErrRange = errors::New("value out of range");

namespace {

// The text parsed is as often a server's as a user's: shown as Go shows it, cut to
// kShownTextBytes.
errors::Error NumError(std::string_view fn, std::string_view s, const errors::Error& cause) {
  return errors::Errorf("strconv.{}: parsing {}: {}", fn, Quote(s, kShownTextBytes), cause);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Code points that are not graphic: C1 controls, spaces other than U+0020, format characters,
  // line and paragraph separators, surrogates, private use and non-characters.
  struct Range {
    char32_t lo, hi;
  };
  // Both ends of a range belong to it. Above ASCII, a code point counts as printable unless it
  // falls in one of these ranges.
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& rg : kNot)
    if (r >= rg.lo && r <= rg.hi) return false;
  return r <= 0x10FFFF;
}

std::string QuoteIfUnprintable(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    const auto [r, width] = DecodeRune(rest);
    // An error rune of width 1 is a byte that does not decode. A U+FFFD really written in the text
    // is three bytes wide and passes as printable.
    if ((r == kRuneError && width == 1) || !IsPrint(r)) return Quote(s);
    rest.remove_prefix(width);
  }
  return std::string(s);
}

std::string InQuotes(std::string_view s, char quote) {
  // A quote character of the value's own would end the quoted text early: it is escaped then.
  if (s.find(quote) != std::string_view::npos) return Quote(s);
  std::string shown = QuoteIfUnprintable(s);
  // A difference means that Quote was applied and the text already has its quotes; adding more
  // would double them.
  if (shown != s) return shown;
  return quote + shown + quote;
}

// A newline is itself unprintable, so a text of several lines would be quoted as a whole. Going
// line by line quotes just the lines that need it and keeps the line breaks.
std::string QuoteLinesIfUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    const size_t nl = s.find('\n');
    out += QuoteIfUnprintable(s.substr(0, nl));
    // After a final newline one more turn sees an empty rest, adds nothing and returns here, so
    // the number of newlines is kept.
    if (nl == std::string_view::npos) return out;
    out += '\n';
    s.remove_prefix(nl + 1);
  }
}

namespace {

/// show(s) when s fits in limit bytes, else show of its first bytes up to the limit (cut where a
/// character starts) and how many were left out.
template <class Show>
std::string Bounded(std::string_view s, std::size_t limit, Show show) {
  // The limit counts bytes of s; escapes and the closing note can make the result longer.
  if (s.size() <= limit) return show(s);
  // s[cut] is readable because s is longer than the limit. With a limit of 1, a two-byte character
  // moves cut back to 0, and the note counts 2 more bytes.
  std::size_t cut = limit;
  // Back to the start of the character the limit falls in (at most three continuation bytes).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  return fmt::format("{}... ({} more bytes)", show(s.substr(0, cut)), s.size() - cut);
}

}  // namespace

std::string QuoteIfUnprintable(std::string_view s, std::size_t limit) {
  // The lambda picks the one-argument overload; the overloaded name alone would leave Show
  // undeduced.
  return Bounded(s, limit, [](std::string_view part) { return QuoteIfUnprintable(part); });
}

std::string Quote(std::string_view s, std::size_t limit) {
  return Bounded(s, limit, [](std::string_view part) { return Quote(part); });
}

std::string ServerText(std::string_view s) { return QuoteIfUnprintable(s, kShownTextBytes); }

std::string QuoteRune(char32_t r) {
  // Quote escapes the double quote and leaves the single one, the reverse of what a text in single
  // quotes needs, so both are settled before it is used.
  if (r == '\'') return R"('\'')";
  if (r == '"') return R"('"')";
  std::string utf8;
  AppendRune(utf8, r);
  std::string q = Quote(utf8);
  // Swaps the double quotes that Quote put around the text for single ones and keeps any escape
  // between them.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Tells whether s can stand between backquotes unchanged, where no escape is possible: it must
// hold no backquote, no control character but the tab, no byte that does not decode and no byte
// order mark.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    s.remove_prefix(w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    // The byte's own value is shown, such as \xff, which keeps it apart from a real U+FFFD.
    if (w == 1 && r == 0xFFFD) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, w);
    i += w;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out += raw;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
  }
  out += '"';
  return out;
}

errors::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return errors::Fail(NumError("ParseBool", s, ErrSyntax));
}

namespace {

// Shared by ParseInt and ParseUint: digits of s (sign already removed) in base, Go's rules.
// Returns the magnitude, whether it overflowed the 64-bit range, or a syntax error.
errors::Result<std::pair<uint64_t, bool>> ParseDigits(std::string_view s, int base) {
  // Kept because base is overwritten below; prefixes and underscores are allowed only when the
  // caller passed 0.
  bool base0 = base == 0;
  if (s.empty()) return errors::Fail(ErrSyntax);
  const char* start = s.data();
  if (base0) {
    base = 10;
    // A prefix letter needs at least one character after it. "0x" alone therefore falls to the
    // octal case, where the x is refused as a digit; a lone "0" stays "0".
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
      else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
      else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
      else base = 8, s.remove_prefix(1), s = s.empty() ? std::string_view("0") : s;
    }
  } else if (base < 2 || base > 36) {
    return errors::Fail(errors::New(fmt::format("invalid base {}", base)));
  }
  uint64_t n = 0;
  bool overflow = false, underscores = false;
  // A base prefix (a bare leading 0 too) counts as a digit: an underscore may follow it.
  char last = base0 && s.data() != start ? '0' : '_';
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      // last starts as '_' when no prefix was removed, so this refuses a leading underscore as
      // well as a doubled one: "_1" and "1__2" fail, "0x_1f" passes.
      if (last == '_') return errors::Fail(ErrSyntax);
      last = c;
      continue;
    }
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return errors::Fail(ErrSyntax);
    if (d >= base) return errors::Fail(ErrSyntax);
    last = c;
    // After an overflow the loop still checks the remaining characters, so a bad one gives a
    // syntax error and not a range error.
    if (!overflow) {
      // The product can exceed 64 bits, so it is computed in 128 and compared before it is stored.
      unsigned __int128 v = static_cast<unsigned __int128>(n) * base + d;
      if (v > UINT64_MAX) overflow = true;
      else n = static_cast<uint64_t>(v);
    }
  }
  if (underscores && last == '_') return errors::Fail(ErrSyntax);
  // With the flag set, n is just the last value that fitted; callers test the flag first.
  return std::pair{n, overflow};
}

}  // namespace

errors::Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (bits == 0) bits = 64;
  auto r = ParseDigits(s, base);
  if (!r) {
    if (r.error() == ErrSyntax) return errors::Fail(NumError("ParseUint", s, ErrSyntax));
    return errors::Fail(
        errors::Errorf("strconv.ParseUint: parsing {}: {}", Quote(s, kShownTextBytes), r.error()));
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own. For 8 bits
  // the maximum is 255.
  uint64_t max = bits >= 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  if (r->second || r->first > max) return errors::Fail(NumError("ParseUint", s, ErrRange));
  return r->first;
}

errors::Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (bits == 0) bits = 64;
  // The sign is taken off body alone; s stays whole for the error texts.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto r = ParseDigits(body, base);
  if (!r) {
    if (r.error() == ErrSyntax) return errors::Fail(NumError("ParseInt", s, ErrSyntax));
    return errors::Fail(
        errors::Errorf("strconv.ParseInt: parsing {}: {}", Quote(s, kShownTextBytes), r.error()));
  }
  // The negative side reaches one further: for 8 bits the limit is 128, so 127 and -128 pass while
  // 128 and -129 are out of range.
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (r->second || (!neg && r->first >= limit) || (neg && r->first > limit))
    return errors::Fail(NumError("ParseInt", s, ErrRange));
  // Negating in unsigned arithmetic lets the magnitude 2^63 become the smallest int64_t without a
  // signed overflow.
  if (neg) return static_cast<int64_t>(0 - r->first);
  return static_cast<int64_t>(r->first);
}

}  // namespace platform::gocompat

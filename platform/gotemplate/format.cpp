/*
 * Turns JSON values into text the way Go's fmt package prints them, either one value alone or a
 * printf-style format with its arguments. FormatInto is the recursive core: it appends to the
 * caller's buffer and also supplies the values shown in mismatch reports. Sprintf walks the format
 * once, gathers each directive's flags, width and precision in a Spec, sends numbers to FormatInt
 * or FormatFloatVerb, and applies the width last through Pad. Mistakes in a format, such as a
 * missing argument or an unsuited verb, become %! text in the output; passing the byte limit is
 * what returns an error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/utf8.h"
#include "platform/gotemplate/parse.h"
#include "platform/gotemplate/template.h"

namespace platform::gotemplate {

namespace {

// Go's strconv.FormatFloat(f, 'g', -1, 64): the shortest digits, in exponent form when the
// decimal exponent is below -4 or at least 6.
std::string GoFloat(double f) {
  // NaN, the infinities and zero are answered first because the digit handling below expects an
  // ordinary mantissa and exponent. Negative zero keeps its sign.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double, well under 64 characters. 1234.5 comes out as "1.2345e+03", which is taken apart into
  // the digits "12345" and the exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    // The exponent carries a sign and at least two digits: 1000000 prints as "1e+06", 1e100 as
    // "1e+100".
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    // 0.00012 has the digits "12" and exponent -4, so three zeros go between the point and the
    // digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // The digits stop at or before the units place, so zeros fill the rest and no point is
    // written: "12" with exponent 3 becomes "1200".
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // With "12345" and exponent 3 the point goes after the fourth digit, giving "1234.5".
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Appends rather than returns, so nested arrays and objects build one buffer. Strings go in
// unquoted and null becomes "<nil>": {"b":[1,2],"a":null} gives "map[a:<nil> b:[1 2]]". Recursion
// goes as deep as the value is nested.
void FormatInto(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += GoFloat(v.get<double>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        FormatInto(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Sorting pointers avoids copying the keys, which stay put because v is not changed here.
      // The sort makes the output independent of the order in which the object holds its members.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out += "map[";
      bool first = true;
      for (auto* k : keys) {
        if (!first) out += ' ';
        first = false;
        out += *k;
        out += ':';
        FormatInto(out, v.at(*k));
      }
      out += ']';
      break;
    }
    default: out += "<nil>"; break;
  }
}

// What one directive asked for between "%" and its verb. A width or precision of -1 means none was
// given, which differs from a precision of 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int64_t width = -1, prec = -1;
};

/// Widths and precisions beyond this are held at it.
constexpr int64_t kNumberCap = INT32_MAX;

// Widens s to the requested width, counted in code points: UTF-8 continuation bytes are skipped,
// so "é" counts as one. Text already wide enough is returned unchanged. The minus flag wins over
// the zero flag, and zeros are used just for numeric text, after a leading sign: "-5" at width 5
// becomes "-0005".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// Reports a verb that does not suit its argument inside the output instead of failing: "%d" with
// the string hi yields "%!d(string=hi)".
std::string BadVerb(char verb, const Json& v) {
  if (v.is_null()) return fmt::format("%!{}(<nil>)", verb);
  std::string val;
  FormatInto(val, v);
  return fmt::format("%!{}({}={})", verb, detail::GoTypeName(v), val);
}

// Expects digits without a sign. A minus comes before the flags are looked at, and plus wins over
// space.
std::string Signed(std::string digits, bool neg, const Spec& sp) {
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string FormatInt(char verb, const Json& v, const Spec& sp) {
  bool neg = v.is_number_integer() && v.get<int64_t>() < 0;
  // Subtracting in unsigned arithmetic gives the magnitude of a negative number without overflow,
  // even for INT64_MIN, whose magnitude does not fit in int64_t.
  uint64_t mag = v.is_number_unsigned() ? v.get<uint64_t>()
                 : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v.get<int64_t>())
                       : static_cast<uint64_t>(v.get<int64_t>());
  if (verb == 'c' || verb == 'q') {
    // A number that cannot be a code point is shown as U+FFFD, the replacement character. Both
    // rune verbs return here, so sign flags and precision do not touch them.
    char32_t r = neg || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
    if (verb == 'q') return gocompat::QuoteRune(r);
    std::string s;
    gocompat::AppendRune(s, r);
    return s;
  }
  std::string digits;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", mag); if (sp.sharp) digits = "0x" + digits; break;
    case 'X': digits = fmt::format("{:X}", mag); if (sp.sharp) digits = "0X" + digits; break;
    case 'o': digits = fmt::format("{:o}", mag); if (sp.sharp) digits = "0" + digits; break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = std::to_string(mag); break;
  }
  // An integer's precision is a minimum digit count, filled with zeros before the sign is added:
  // "%.5d" gives "00042" for 42 and "-00042" for -42.
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits = std::string(static_cast<size_t>(sp.prec) - digits.size(), '0') + digits;
  return Signed(digits, neg, sp);
}

// Formats the magnitude and puts the sign on at the end, so the sign flags work alike for each
// verb. Reading the sign with signbit keeps the minus of a negative zero.
std::string FormatFloatVerb(char verb, double d, const Spec& sp) {
  bool neg = std::signbit(d);
  double a = std::fabs(d);
  std::string s;
  if (std::isinf(a)) {
    s = "Inf";
  } else if (std::isnan(d)) {
    s = "NaN";
    // The sign bit of a NaN carries no meaning for the reader, so it is dropped.
    neg = false;
  } else {
    switch (verb) {
      case 'f':
      // Six digits is the default for the f and e verbs, while the default branch falls back to
      // the shortest digits. The cap on Spec numbers keeps the precision within the int range that
      // fmt accepts.
      case 'F': s = fmt::format("{:.{}f}", a, sp.prec < 0 ? 6 : sp.prec); break;
      case 'e': s = fmt::format("{:.{}e}", a, sp.prec < 0 ? 6 : sp.prec); break;
      case 'E': s = fmt::format("{:.{}E}", a, sp.prec < 0 ? 6 : sp.prec); break;
      default:
        s = sp.prec < 0 ? GoFloat(a) : fmt::format("{:.{}g}", a, sp.prec);
        break;
    }
  }
  // Positive infinity shows its plus even without the flag; the space flag replaces it with a
  // blank.
  if (std::isinf(a) && !neg && !sp.plus) return sp.space ? " Inf" : "+Inf";
  return Signed(s, neg, sp);
}

}  // namespace

namespace detail {
// Names the type a Go program would report. Signed and unsigned integers both count as "int", so
// the JSON storage kind does not leak into messages.
std::string GoTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}
}  // namespace detail

// Applies no size limit of its own; Sprintf checks the total after the text is added.
std::string FormatValue(const Json& v) {
  std::string out;
  FormatInto(out, v);
  return out;
}

errors::Result<std::string> Sprintf(std::string_view f, const std::vector<Json>& args, std::size_t max) {
  auto too_large = [&] { return errors::Fail(errors::Errorf("output larger than {} bytes", max)); };
  std::string out;
  // Index of the next unused argument. Values taken by "*" advance it too, and it may run past the
  // end, which the checks below allow for.
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    // Stops early once the limit is passed, so a long format does not keep growing the output.
    // Exactly max bytes is still allowed.
    if (out.size() > max) return too_large();
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // A width or precision is held as given up to kNumberCap; one that leaves no room in max
    // fails below, before anything is padded.
    // From an argument, a negative width pads on the right and a negative precision is none.
    auto number = [&](int64_t& into, bool width) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].is_number_integer() || args[argi].is_number_unsigned())) {
          const Json& a = args[argi];
          const bool neg = a.is_number_integer() && a.get<int64_t>() < 0;
          const uint64_t mag = a.is_number_unsigned() ? a.get<uint64_t>()
                               : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.get<int64_t>())
                                     : static_cast<uint64_t>(a.get<int64_t>());
          into = static_cast<int64_t>(std::min<uint64_t>(mag, kNumberCap));
          if (neg && width) sp.minus = true;
          if (neg && !width) into = -1;
        } else {
          out += width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        }
        // The argument is used up even when it was no integer, so the directives after it keep
        // their places.
        ++argi;
        return;
      }
      // "%." without digits is a precision of 0.
      int64_t n = width ? -1 : 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Capping at each digit keeps the product within int64_t however many digits are given.
        n = std::min<int64_t>((n < 0 ? 0 : n) * 10 + (f[i] - '0'), kNumberCap);
        ++i;
      }
      into = n;
    };
    number(sp.width, true);
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(sp.prec, false);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // A literal percent sign takes no argument, and any flags or width before it are ignored.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Json& a = args[argi++];
    // A width pads to its size, and a precision of a number adds digits up to its size: one
    // beyond the room left would make the text larger than max.
    const size_t room = out.size() < max ? max - out.size() : 0;
    if (sp.width > 0 && static_cast<uint64_t>(sp.width) > room) return too_large();
    // For a string the precision cuts instead of adding, so a huge one does no harm there.
    if (sp.prec > 0 && static_cast<uint64_t>(sp.prec) > room && a.is_number()) return too_large();
    std::string s;
    bool numeric = false;
    switch (verb) {
      case 'v':
        if (a.is_number()) {
          s = a.is_number_float() ? FormatFloatVerb('g', a.get<double>(), sp) : FormatInt('d', a, sp);
          numeric = true;
          break;
        }
        s = a.is_null() ? "<nil>" : FormatValue(a);
        break;
      case 's':
        if (a.is_string() || a.is_array() || a.is_object()) {
          s = FormatValue(a);
          // Precision on a string counts code points and cuts before the start byte of the first
          // one too many, so no character is split: "%.2s" of "héllo" keeps three bytes, "hé".
          if (sp.prec >= 0 && a.is_string()) {
            size_t n = 0, k = 0;
            for (; k < s.size(); ++k) {
              if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) {
                if (n == static_cast<size_t>(sp.prec)) break;
                ++n;
              }
            }
            s.resize(k);
          }
        } else {
          s = BadVerb(verb, a);
        }
        break;
      case 'q':
        if (a.is_string()) s = gocompat::Quote(a.get_ref<const std::string&>());
        else if (a.is_number_integer() || a.is_number_unsigned()) s = FormatInt('q', a, sp);
        else s = BadVerb(verb, a);
        break;
      case 't':
        s = a.is_boolean() ? (a.get<bool>() ? "true" : "false") : BadVerb(verb, a);
        break;
      case 'd': case 'b': case 'o': case 'c':
        if (a.is_number_integer() || a.is_number_unsigned()) {
          s = FormatInt(verb, a, sp);
          numeric = verb != 'c';
        } else {
          s = BadVerb(verb, a);
        }
        break;
      case 'x': case 'X':
        if (a.is_number_integer() || a.is_number_unsigned()) {
          s = FormatInt(verb, a, sp);
          numeric = true;
        } else if (a.is_string()) {
          // Strings are dumped byte by byte, two hex digits each: "hi" becomes "6869".
          for (unsigned char ch : a.get_ref<const std::string&>()) s += verb == 'x' ? fmt::format("{:02x}", ch) : fmt::format("{:02X}", ch);
        } else {
          s = BadVerb(verb, a);
        }
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        // Integers are not converted here: "%f" with the integer 3 gives "%!f(int=3)".
        if (a.is_number_float()) {
          s = FormatFloatVerb(verb, a.get<double>(), sp);
          numeric = true;
        } else {
          s = BadVerb(verb, a);
        }
        break;
      default:
        s = BadVerb(verb, a);
        break;
    }
    out += Pad(std::move(s), sp, numeric);
  }
  // Left-over arguments are listed at the end: the format "a" with the argument 1 gives "a%!(EXTRA
  // int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += detail::GoTypeName(args[k]) + "=" + (args[k].is_null() ? "<nil>" : FormatValue(args[k]));
    }
    out += ")";
  }
  // Checked again because the last directive and the list of extra arguments come after the test
  // at the top of the loop.
  if (out.size() > max) return too_large();
  return out;
}

}  // namespace platform::gotemplate

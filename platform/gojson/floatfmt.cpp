/*
 * Turns a floating-point value into its shortest round-trip decimal text in one of three
 * notations. The value is first reduced to a bare digit string and a decimal point position; the
 * layout step then only places the point, zeros and exponent and never rounds again. Sign,
 * infinities and NaN are handled apart, so the layout helpers work on a finite magnitude.
 */
#include "platform/gojson/floatfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace platform::gojson {
namespace {

// The shortest decimal digits of |f| and the position of the decimal point: |f| = 0.d1d2... * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Lets to_chars choose the digits and takes its text apart: 12.5 comes as "1.25e+01", giving d =
// "125" and dp = 1 + 1 = 2. With bits 32 the value is narrowed first, so the digits are those a
// float needs.
Digits ShortestDigits(double f, int bits) {
  char buf[64];
  auto res = bits == 32
                 ? std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(f)), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits out;
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  out.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  if (out.d == "0") out.dp = 1;
  return out;
}

void AppendE(std::string& out, const Digits& dg) {
  out += dg.d[0];
  if (dg.d.size() > 1) {
    out += '.';
    out.append(dg.d, 1);
  }
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& dg) {
  const int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) out += i < nd ? dg.d[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dg.dp) {
    out += '.';
    // A negative index stands for a zero after the point: 0.000123 has d = "123" and dp = -3, so
    // three zeros precede 123.
    for (int i = dg.dp; i < nd; ++i) out += i < 0 ? '0' : dg.d[static_cast<std::size_t>(i)];
  }
}

}  // namespace

std::string FormatFloatShortest(double f, char fmt, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  Digits dg = ShortestDigits(f, bits);
  std::string out;
  if (std::signbit(f)) out += '-';
  if (fmt == 'g') {
    // The shortest %g takes the exponent form below 1e-4 and from 1e+06 on.
    const int exp = dg.dp - 1;
    fmt = dg.d != "0" && (exp < -4 || exp >= 6) ? 'e' : 'f';
  }
  if (fmt == 'e') AppendE(out, dg);
  else AppendF(out, dg);
  return out;
}

}  // namespace platform::gojson

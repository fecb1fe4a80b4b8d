/*
 * Turns doubles into text and text into doubles in the forms Go uses. Formatting narrows the value
 * to the asked precision, settles NaN and the infinities, then takes the shortest digits and the
 * place of the decimal point from std::to_chars and lays them out in exponent or plain form.
 * Parsing checks the text against its own grammar before strtof or strtod computes the value,
 * because the C functions accept more than Go does.
 */
#include "platform/gocompat/floatconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"

namespace platform::gocompat {
namespace {

// The shortest decimal digits of |f| at the given precision: |f| = 0.d1d2... * 10^dp.
struct DecimalDigits {
  std::string d;
  int dp = 0;
};

// Needs a finite f, since the text must hold an 'e'; FormatFloat returns for NaN and infinities
// before it calls. 1234.5 is printed as "1.2345e+03" and gives d = "12345", dp = 4.
DecimalDigits ShortestDigits(double f, int bits) {
  char buf[64];
  std::to_chars_result res;
  if (bits == 32)
    res = std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(f)), std::chars_format::scientific);
  else
    res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  DecimalDigits out;
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  // from_chars reads a minus sign but no plus, so a '+' after the 'e' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 1;
  return out;
}

void AppendE(std::string& out, const DecimalDigits& dg) {
  out += dg.d[0];
  if (dg.d.size() > 1) {
    out += '.';
    out.append(dg.d, 1);
  }
  // One digit stands before the point here and none in DecimalDigits, hence the minus 1: dp = 4
  // gives e+03.
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const DecimalDigits& dg) {
  const int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    // Places past the last digit are zeros: "1" with dp = 22 becomes 1 and 21 zeros.
    for (int i = 0; i < dg.dp; ++i) out += i < nd ? dg.d[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dg.dp) {
    out += '.';
    // A negative i is a zero between the point and the first digit: "123" with dp = -3 gives
    // 0.000123.
    for (int i = dg.dp; i < nd; ++i) out += i < 0 ? '0' : dg.d[static_cast<std::size_t>(i)];
  }
}

errors::Error FloatError(std::string_view s, const errors::Error& cause) {
  return errors::Errorf("strconv.ParseFloat: parsing {}: {}", Quote(s, kShownTextBytes), cause);
}

bool IsSpecial(std::string_view body, std::string_view word) { return EqualFold(body, word); }

// What strconv accepts and strtod reads differently or not at all is settled here: no white
// space, no "nan(...)", hexadecimal only with a binary exponent.
bool AcceptedSyntax(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return false;
  if (IsSpecial(body, "inf") || IsSpecial(body, "infinity") || IsSpecial(body, "nan")) return true;
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool digits = false, exp = false;
  for (std::size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool dec = c >= '0' && c <= '9';
    const bool hexdigit = dec || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dec || (hex && !exp && hexdigit)) {
      digits = true;
    } else if (c == '.' && !exp) {
    } else if (!exp && ((hex && (c == 'p' || c == 'P')) || (!hex && (c == 'e' || c == 'E')))) {
      if (!digits) return false;
      exp = true;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      // Stops both "1e" and "1e+", the sign having been stepped over above.
      if (i + 1 >= body.size()) return false;
    } else {
      return false;
    }
  }
  return digits && (!hex || exp);
}

}  // namespace

std::string FormatFloat(double f, char fmt, int bits) {
  // Narrowing comes before the infinity test, so that a value beyond float prints as "+Inf" or
  // "-Inf".
  if (bits == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  DecimalDigits dg = ShortestDigits(f, bits);
  std::string out;
  // signbit also sees the sign of -0.0, which f < 0 would miss; the digits come from the absolute
  // value.
  if (std::signbit(f)) out += '-';
  if (fmt == 'g') {
    // The shortest %g takes the exponent form below 1e-4 and from 1e+06 on.
    const int exp = dg.dp - 1;
    fmt = dg.d != "0" && (exp < -4 || exp >= 6) ? 'e' : 'f';
  }
  if (fmt == 'e')
    AppendE(out, dg);
  else
    AppendF(out, dg);
  return out;
}

errors::Result<double> ParseFloat(std::string_view s, int bits) {
  if (!AcceptedSyntax(s)) return errors::Fail(FloatError(s, ErrSyntax));
  const std::string text(s);
  char* end = nullptr;
  double v = bits == 32 ? std::strtof(text.c_str(), &end) : std::strtod(text.c_str(), &end);
  // The grammar check does not count points: "1.2.3" passes it, strtod stops at the second point,
  // and the unread rest makes it a syntax error.
  if (end != text.c_str() + text.size()) return errors::Fail(FloatError(s, ErrSyntax));
  // An infinity the text does not spell out is an overflow. Underflow is no error: "1e-400" gives
  // 0.
  if (std::isinf(v)) {
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    if (!IsSpecial(body, "inf") && !IsSpecial(body, "infinity")) return errors::Fail(FloatError(s, ErrRange));
  }
  return v;
}

}  // namespace platform::gocompat

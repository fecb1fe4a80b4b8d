#include "stratolink/oxla25/json/number.h"

#include <cmath>
#include <cstdlib>

#include "platform/gocompat/strconv.h"

namespace stratolink::oxla25::json {
namespace {

namespace errors = platform::errors;

bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error FloatError(std::string_view s, const errors::Error& cause) {
  return errors::Errorf("strconv.ParseFloat: parsing {}: {}", platform::gocompat::Quote(s),
                        cause);
}

bool EqualsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The forms strconv accepts that strtod reads differently or not at all are settled here: no
// white space, no "nan(...)", hexadecimal only with a binary exponent.
bool AcceptedFloatSyntax(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return false;
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity") || EqualsFold(body, "nan")) {
    return true;
  }
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool digits = false;
  bool exp = false;
  for (std::size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    const char c = body[i];
    if (IsDecDigit(c) || (hex && !exp && std::isxdigit(static_cast<unsigned char>(c)))) {
      digits = true;
    } else if (c == '.' && !exp) {
    } else if (!exp && ((hex && (c == 'p' || c == 'P')) || (!hex && (c == 'e' || c == 'E')))) {
      if (!digits) return false;
      exp = true;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      if (i + 1 >= body.size()) return false;
    } else {
      return false;
    }
  }
  return digits && (!hex || exp);
}

constexpr platform::rtype::TypeRec kTypes[] = {
    {0, 6, platform::rtype::Kind::kString, 0, sizeof(std::string), alignof(std::string), 0, 0,
     platform::rtype::kNoType, platform::rtype::kNoType, 0, 0, 0},
};
constexpr platform::rtype::Package kPackage{"json", "Number", kTypes, 1, nullptr, nullptr, 0};

}  // namespace

static_assert(sizeof(Number) == sizeof(std::string));

platform::rtype::Type Number::rtype_() { return platform::rtype::Type(&kPackage, 0); }

bool IsValidNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDecDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i + 1 < n && s[i] == '.' && IsDecDigit(s[i + 1])) {
    i += 2;
    while (i < n && IsDecDigit(s[i])) ++i;
  }
  if (i + 1 < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= n || !IsDecDigit(s[i])) return false;
    while (i < n && IsDecDigit(s[i])) ++i;
  }
  return i == n;
}

errors::Result<double> ParseFloat(std::string_view s, int bits) {
  if (!AcceptedFloatSyntax(s)) return errors::Fail(FloatError(s, platform::gocompat::ErrSyntax));
  const std::string text(s);
  char* end = nullptr;
  double v = 0;
  if (bits == 32) {
    v = std::strtof(text.c_str(), &end);
  } else {
    v = std::strtod(text.c_str(), &end);
  }
  if (end != text.c_str() + text.size()) {
    return errors::Fail(FloatError(s, platform::gocompat::ErrSyntax));
  }
  if (std::isinf(v)) {
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    const bool written_inf = EqualsFold(body, "inf") || EqualsFold(body, "infinity");
    if (!written_inf) return errors::Fail(FloatError(s, platform::gocompat::ErrRange));
  }
  return v;
}

errors::Result<double> Number::Float64() const { return ParseFloat(text, 64); }

errors::Result<std::int64_t> Number::Int64() const {
  return platform::gocompat::ParseInt(text, 10, 64);
}

}  // namespace stratolink::oxla25::json

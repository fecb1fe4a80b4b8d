/*
 * Checks JSON number text in one pass and converts kept text on demand through strconv-style
 * parsers. Validation looks at form only, so a number too large to convert still passes.
 */
#include "stratolink/oxla25/json/number.h"

#include "platform/gocompat/strconv.h"

namespace stratolink::oxla25::json {
namespace {

namespace errors = platform::errors;

bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }

constexpr platform::rtype::TypeRec kTypes[] = {
    {0, 6, platform::rtype::Kind::kString, 0, sizeof(std::string), alignof(std::string), 0, 0,
     platform::rtype::kNoType, platform::rtype::kNoType, 0, 0, 0},
};
constexpr platform::rtype::Package kPackage{"json", "Number", kTypes, 1, nullptr, nullptr, 0};

}  // namespace

// The type record above gives a Number the size of its string, so a further member would make that
// wrong.
static_assert(sizeof(Number) == sizeof(std::string));

// Number::Is compares packages only, so it relies on this package holding no second type.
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
  // A dot without a digit after it is left unread, so "1." stops at position 1 and fails the final
  // length test, as "01" does.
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

errors::Result<double> Number::Float64() const { return ParseFloat(text, 64); }

errors::Result<std::int64_t> Number::Int64() const {
  return platform::gocompat::ParseInt(text, 10, 64);
}

}  // namespace stratolink::oxla25::json

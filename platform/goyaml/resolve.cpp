/*
 * Decides from its text alone which type an unquoted scalar reads as. ResolvePlain looks at the
 * first character, then at the table of fixed words; after that a leading point leaves only the
 * float check, while a leading digit or sign tries timestamp, integer and float in that order, and
 * what nothing accepts is a string. A form has to use up the whole text to count. IsBase60Float is
 * a separate question that ResolvePlain does not ask: it calls 1:20 a string, and ReadsAsOtherType
 * joins the two answers.
 */
#include "platform/goyaml/resolve.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/gocompat/strconv.h"

namespace platform::goyaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseFloat succeeding on a decimal text (sign, digits with "_" between digits,
// one ".", exponent) whose value is finite.
bool GoDecimalFloatOK(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (IsDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  // The mantissa needs a digit on at least one side of the point: "." and ".e3" both stop here.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i)
      if (s[i] == '_') underscores = true;
  }
  if (i != s.size()) return false;
  std::string plain;
  if (underscores) {
    // "_" only between digits.
    char saw = '^';
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // saw holds the kind of the character before: '0' a digit, '_' an underscore, '!' anything
    // else, '^' the start. In .5_0 the underscore stands between 5 and 0 and passes; in ._5 it
    // follows the point and fails.
    for (char c : body) {
      if (IsDigit(c)) {
        saw = '0';
      } else if (c == '_') {
        if (saw != '0') return false;
        saw = '_';
      } else {
        if (saw == '_') return false;
        saw = '!';
      }
    }
    if (saw == '_') return false;
  }
  for (char c : s)
    if (c != '_') plain += c;
  // strtod would stop at an underscore, hence the copy without them. An overflow comes back as
  // infinity, so 1e400 is refused although its form is right.
  return std::isfinite(std::strtod(plain.c_str(), nullptr));
}

// The float form the YAML decoder accepts: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool YAMLStyleFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A leading point needs a digit behind it, while "1." passes through the other branch.
    if (i == start) return false;
  } else {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// One or two digits, as Go's time parsing reads the non-padded fields.
bool GetNum(std::string_view& s, int& n) {
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() < 2 || !IsDigit(s[1])) {
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  // A third digit stays in s and fails at the next separator: 2001-012-1 gives month 01 and leaves
  // "2-1" where "-" is due.
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Takes c off the front of s. A blank stands for a whole run of blanks, so two of them between
// date and time pass; it also matches an empty s, and the read of the hour then fails.
bool Skip(std::string_view& s, char c) {
  if (c == ' ') {
    if (!s.empty() && s[0] != ' ') return false;
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return true;
  }
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// month must be 1 to 12, as it indexes the table; ParseTimestampAs checks that first. 2000 is a
// leap year by the 400 rule, 1900 is not.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The separator between date and time also settles the zone: both T forms require one, kSpace
// takes none.
enum class TimeForm { kDateOnly, kUpperT, kLowerT, kSpace };

// The timestamp layouts the decoder tries: "2006-1-2T15:4:5.999999999Z07:00", the same with a
// lower-case "t", "2006-1-2 15:4:5.999999999" and "2006-1-2".
bool ParseTimestampAs(std::string_view s, TimeForm form) {
  int year = 0, month = 0, day = 0;
  // Reads four characters unchecked: IsTimestamp has made sure that s starts with exactly four
  // digits.
  for (int i = 0; i < 4; ++i) year = year * 10 + (s[static_cast<std::size_t>(i)] - '0');
  s.remove_prefix(4);
  if (!Skip(s, '-') || !GetNum(s, month) || month < 1 || month > 12) return false;
  if (!Skip(s, '-') || !GetNum(s, day)) return false;
  if (form != TimeForm::kDateOnly) {
    const char sep = form == TimeForm::kUpperT ? 'T' : form == TimeForm::kLowerT ? 't' : ' ';
    int hour = 0, minute = 0, second = 0;
    if (!Skip(s, sep) || !GetNum(s, hour) || hour >= 24) return false;
    if (!Skip(s, ':') || !GetNum(s, minute) || minute >= 60) return false;
    if (!Skip(s, ':') || !GetNum(s, second) || second >= 60) return false;
    // A fraction may have any number of digits but needs one; a bare point stays in s and fails
    // the check for an empty rest.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
      std::size_t n = 1;
      while (n < s.size() && IsDigit(s[n])) ++n;
      s.remove_prefix(n);
    }
    if (form != TimeForm::kSpace) {
      if (!s.empty() && s[0] == 'Z') {
        s.remove_prefix(1);
      } else {
        if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) return false;
        if (!IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[4]) || !IsDigit(s[5])) return false;
        const int hh = (s[1] - '0') * 10 + (s[2] - '0');
        const int mm = (s[4] - '0') * 10 + (s[5] - '0');
        // The limits are inclusive, so an offset of +24:00 passes and +25:00 does not.
        if (hh > 24 || mm > 60) return false;
        s.remove_prefix(6);
      }
    }
  }
  if (!s.empty()) return false;
  // The day is judged last because its upper limit depends on month and year: 2001-02-29 fails
  // here, 2000-02-29 passes.
  return day >= 1 && day <= DaysIn(month, year);
}

bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // A year alone, such as 2001, is turned away so that it can go on to be an integer; 20011-12-14
  // has five digits and fails too.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  for (TimeForm f : {TimeForm::kUpperT, TimeForm::kLowerT, TimeForm::kSpace, TimeForm::kDateOnly})
    if (ParseTimestampAs(s, f)) return true;
  return false;
}

// Matches whole words in the listed spellings only, so "nULL" is not found. tag is written only
// when the result is true.
bool InMap(std::string_view s, PlainTag& tag) {
  static constexpr std::pair<std::string_view, PlainTag> kWords[] = {
      {"y", PlainTag::kBool},      {"Y", PlainTag::kBool},      {"yes", PlainTag::kBool},
      {"Yes", PlainTag::kBool},    {"YES", PlainTag::kBool},    {"true", PlainTag::kBool},
      {"True", PlainTag::kBool},   {"TRUE", PlainTag::kBool},   {"on", PlainTag::kBool},
      {"On", PlainTag::kBool},     {"ON", PlainTag::kBool},     {"n", PlainTag::kBool},
      {"N", PlainTag::kBool},      {"no", PlainTag::kBool},     {"No", PlainTag::kBool},
      {"NO", PlainTag::kBool},     {"false", PlainTag::kBool},  {"False", PlainTag::kBool},
      {"FALSE", PlainTag::kBool},  {"off", PlainTag::kBool},    {"Off", PlainTag::kBool},
      {"OFF", PlainTag::kBool},    {"", PlainTag::kNull},       {"~", PlainTag::kNull},
      {"null", PlainTag::kNull},   {"Null", PlainTag::kNull},   {"NULL", PlainTag::kNull},
      {".nan", PlainTag::kFloat},  {".NaN", PlainTag::kFloat},  {".NAN", PlainTag::kFloat},
      {".inf", PlainTag::kFloat},  {".Inf", PlainTag::kFloat},  {".INF", PlainTag::kFloat},
      {"+.inf", PlainTag::kFloat}, {"+.Inf", PlainTag::kFloat}, {"+.INF", PlainTag::kFloat},
      {"-.inf", PlainTag::kFloat}, {"-.Inf", PlainTag::kFloat}, {"-.INF", PlainTag::kFloat},
  };
  for (const auto& [word, t] : kWords) {
    if (word == s) {
      tag = t;
      return true;
    }
  }
  return false;
}

// The first character decides which readings are tried.
char Hint(std::string_view s) {
  // The empty text needs a hint other than 0, or ResolvePlain would call it a string before
  // reaching its null entry in the table.
  if (s.empty()) return 'N';
  const char c = s[0];
  if (c == '+' || c == '-') return 'S';
  if (IsDigit(c)) return 'D';
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) return 'M';
  if (c == '.') return '.';
  return 0;
}

}  // namespace

PlainTag ResolvePlain(std::string_view s) {
  const char hint = Hint(s);
  if (hint == 0) return PlainTag::kStr;
  PlainTag tag;
  if (InMap(s, tag)) return tag;
  switch (hint) {
    case '.':
      return GoDecimalFloatOK(s) ? PlainTag::kFloat : PlainTag::kStr;
    case 'D':
    case 'S': {
      if (IsTimestamp(s)) return PlainTag::kTimestamp;
      // Underscores are dropped wherever they stand, so "1_" and "0x_1F" are integers. The
      // timestamp check above still sees them.
      std::string plain;
      for (char c : s)
        if (c != '_') plain += c;
      // Base 0 takes the base from the prefix. The unsigned try adds values above the int64 range,
      // such as 12345678901234567890.
      if (gocompat::ParseInt(plain, 0, 64) || gocompat::ParseUint(plain, 0, 64))
        return PlainTag::kInt;
      // Reached by numbers that are no integer: 08 is not valid octal, and 99999999999999999999
      // exceeds 64 bits, so both become floats.
      if (YAMLStyleFloat(plain) && GoDecimalFloatOK(plain)) return PlainTag::kFloat;
      std::string_view p = plain;
      if (p.starts_with("0b")) {
        if (gocompat::ParseInt(p.substr(2), 2, 64) || gocompat::ParseUint(p.substr(2), 2, 64))
          return PlainTag::kInt;
      } else if (p.starts_with("-0b")) {
        // The prefix sits between sign and digits, so the sign is put back: "-0b101" is parsed as
        // "-101" in base 2.
        if (gocompat::ParseInt("-" + std::string(p.substr(3)), 2, 64)) return PlainTag::kInt;
      }
      return PlainTag::kStr;
    }
    default:
      return PlainTag::kStr;
  }
}

bool IsBase60Float(std::string_view s) {
  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?
  if (s.empty()) return false;
  const char c = s[0];
  if (!(c == '+' || c == '-' || IsDigit(c)) || s.find(':') == std::string_view::npos) return false;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // Two digits are taken only if the first is 0 to 5. In 1:60 just the 6 is taken, and the 0
    // left over fails the final length check.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  // A colon further on is not enough: 1x:2 stops at the x with no group read.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

}  // namespace platform::goyaml

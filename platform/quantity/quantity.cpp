/*
 * Turns quantity texts into exact decimals and back. Parse cuts the text with Split, names the
 * suffix with Interpret, scales the digit string, then rounds and caps it before deciding through
 * KeepsText whether the written text is stored. The value lives as a digit string times a power of
 * ten, so scaling by 1024 loses nothing and needs no wide integer. Normalize gives each value one
 * shape, and CompareMagnitude, IsZero and Value rely on that shape. String prefers the stored text
 * and otherwise works out the suffix from digits and exponent; Int64 checks the range before it
 * hands over to Value.
 */
#include "platform/quantity/quantity.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "platform/gocompat/strconv.h"

namespace platform::quantity {

// No regular expression is run: Split walks the text by hand. The test compares this whole
// message, so its wording is part of the behaviour.
const errors::Error ErrFormatWrong = errors::New(
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
const errors::Error ErrNumeric = errors::New("unable to parse numeric part of quantity");
const errors::Error ErrSuffix = errors::New("unable to parse quantity's suffix");
const errors::Error ErrOutOfRange = errors::New("quantity is out of the 64-bit range");

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kDecimalExponent:
      return "DecimalExponent";
    case Format::kBinarySI:
      return "BinarySI";
    case Format::kDecimalSI:
      return "DecimalSI";
  }
  // Reached only when f holds a number that is none of the enumerators.
  return "";
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal suffixes and their powers of ten.
constexpr std::array<std::pair<std::string_view, int>, 10> kDecimalSuffixes{{{"n", -9},
                                                                             {"u", -6},
                                                                             {"m", -3},
                                                                             {"", 0},
                                                                             {"k", 3},
                                                                             {"M", 6},
                                                                             {"G", 9},
                                                                             {"T", 12},
                                                                             {"P", 15},
                                                                             {"E", 18}}};
// Binary suffixes and their powers of two.
constexpr std::array<std::pair<std::string_view, int>, 6> kBinarySuffixes{
    {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}}};

// The pieces of a quantity text: sign, integer digits without leading zeros ("0" when there are
// none), fraction digits and the suffix.
struct Pieces {
  // The three views point into the text given to Split, so a Pieces must not outlive that text.
  bool positive = true;
  std::string_view num;
  std::string_view denom;
  std::string_view suffix;
};

// Checks only the shape of the suffix, not its meaning: "1Kii" passes here and fails later in
// Interpret, while "5GB" fails here because B is not a suffix letter.
errors::Result<Pieces> Split(std::string_view s) {
  Pieces p;
  size_t pos = 0;
  const size_t end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    p.positive = s[0] == '+';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  // The text ended within its leading zeros, as "-0" and "000" do; fraction and suffix stay empty,
  // and an empty suffix reads as a factor of one.
  if (pos >= end) {
    p.num = "0";
    return p;
  }
  size_t i = pos;
  while (i < end && IsDigit(s[i])) ++i;
  p.num = s.substr(pos, i - pos);
  // The zeros were skipped above, so "0.5", ".5" and "0Gi" all arrive here without integer digits.
  if (p.num.empty()) p.num = "0";
  pos = i;
  if (pos < end && s[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(s[i])) ++i;
    p.denom = s.substr(pos, i - pos);
    pos = i;
  }
  const size_t suffix_start = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos)
    ++pos;
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) ++pos;
  while (pos < end && IsDigit(s[pos])) ++pos;
  // Anything left over breaks the shape, such as the second point in "1.2.3" or the space in "1
  // Gi".
  if (pos < end) return errors::Fail(ErrFormatWrong);
  p.suffix = s.substr(suffix_start);
  return p;
}

struct Suffix {
  int base;      // 10 or 2
  int exponent;  // power of base
  Format format;
};

// The order of the lookups matters: a lone "E" is found in the decimal table as 10^18 and "Ei" in
// the binary one, so what reaches the exponent branch with a leading e or E has to be a number, as
// in "1E3". A bare "e" is too short for that branch and gives no result.
std::optional<Suffix> Interpret(std::string_view suffix) {
  for (const auto& [text, exp] : kDecimalSuffixes)
    if (suffix == text) return Suffix{10, exp, Format::kDecimalSI};
  for (const auto& [text, exp] : kBinarySuffixes)
    if (suffix == text) return Suffix{2, exp, Format::kBinarySI};
  if (suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    auto v = gocompat::ParseInt(suffix.substr(1), 10, 64);
    if (!v) return std::nullopt;
    // The exponent is held in 32 bits; larger ones wrap.
    return Suffix{10, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v))),
                  Format::kDecimalExponent};
  }
  return std::nullopt;
}

// Multiplies a decimal digit string in place by a small factor.
void MulSmall(std::string& digits, uint32_t factor) {
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Works from the last digit with a carry: "15" times 1024 gives 5120, so 0 with carry 512,
    // then 1024 + 512 = 1536, so 6 with carry 153, which the loop below puts in front as "15360".
    uint64_t v = static_cast<uint64_t>(*it - '0') * factor + carry;
    *it = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// Divides a decimal digit string by a small divisor; returns the remainder.
uint32_t DivSmall(std::string& digits, uint32_t divisor) {
  uint64_t rem = 0;
  std::string out;
  out.reserve(digits.size());
  for (char c : digits) {
    rem = rem * 10 + static_cast<uint64_t>(c - '0');
    // The remainder is below the divisor before each step, so the quotient is at most 9 and fits
    // one digit.
    out.push_back(static_cast<char>('0' + rem / divisor));
    rem %= divisor;
  }
  const size_t nz = out.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : out.substr(nz);
  return static_cast<uint32_t>(rem);
}

// Adds one to a decimal digit string.
void Increment(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  // All digits were nines and are now zeros, so "99" becomes "100".
  digits.insert(digits.begin(), '1');
}

// Strips leading zeros, and trailing zeros into the exponent.
void Normalize(std::string& digits, int64_t& exponent) {
  // "1500" with exponent 0 becomes "15" with exponent 2. Zero always ends as "0" with exponent 0,
  // which is the form IsZero looks for.
  const size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) {
    digits = "0";
    exponent = 0;
    return;
  }
  digits.erase(0, nz);
  const size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
}

// Compares the magnitudes a = ad * 10^ae and b = bd * 10^be (normalised, non-zero).
int CompareMagnitude(const std::string& ad, int64_t ae, const std::string& bd, int64_t be) {
  // Counts the digits before the decimal point. As the first digit is not zero, the number with
  // more of them is larger; with equal counts the strings line up from the left, and the shorter
  // one is padded with zeros.
  const int64_t atop = static_cast<int64_t>(ad.size()) + ae;
  const int64_t btop = static_cast<int64_t>(bd.size()) + be;
  if (atop != btop) return atop < btop ? -1 : 1;
  const size_t n = std::max(ad.size(), bd.size());
  for (size_t i = 0; i < n; ++i) {
    const char a = i < ad.size() ? ad[i] : '0';
    const char b = i < bd.size() ? bd[i] : '0';
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

constexpr char kMaxInt64[] = "9223372036854775807";
constexpr char kMinInt64Magnitude[] = "9223372036854775808";

// Whether the text is kept as written for the text form: a value that 64 bits hold exactly,
// with few enough digits, whose digits are already in canonical shape. Its sign or leading
// zeros are kept too ("+1k", "01k").
bool KeepsText(const Pieces& p, const Suffix& sfx) {
  const std::string shifted = std::string(p.num) + std::string(p.denom);
  if (sfx.format == Format::kBinarySI) {
    if (sfx.exponent < 0 || !p.denom.empty()) return false;
    // Estimates how many decimal digits the value needs, counting three for each factor of 1024.
    // "512Ki" leaves 15 - 3 - 3 - 1 = 8, so it may be kept; with Pi or Ei the result is negative
    // even for one digit.
    const int precision = 15 - static_cast<int>(p.num.size()) -
                          static_cast<int>(static_cast<float>(sfx.exponent) * 3 / 10) - 1;
    if (precision < 0) return false;
    auto v = gocompat::ParseInt(shifted, 10, 64);
    if (!v) return false;
    if (*v != 0 && *v > std::numeric_limits<int64_t>::max() >> sfx.exponent) return false;
    // A multiple of 8 might be divisible by 1024 and so take a larger suffix, as "1024Mi" does.
    // Returning false merely makes String compute the text, so "8Ki" still prints as "8Ki".
    return sfx.exponent % 10 == 0 && (*v & 0x07) != 0;
  }
  const int precision = 18 - static_cast<int>(p.num.size() + p.denom.size());
  if (precision < 0) return false;
  const int64_t scale = static_cast<int64_t>(sfx.exponent) - static_cast<int64_t>(p.denom.size());
  // Below 10^-9 Parse may round, and the written text would no longer name the stored value.
  if (scale < -9) return false;
  if (!gocompat::ParseInt(shifted, 10, 64)) return false;
  // Keeps "1500M" but not "1000M", which shortens to "1G", nor "1.5G", whose scale of 9 - 1 = 8 is
  // no multiple of three, nor "0.5", whose joined digits start with a zero.
  return scale % 3 == 0 && !(shifted.size() >= 3 && shifted.ends_with("000")) && shifted[0] != '0';
}

}  // namespace

errors::Result<Quantity> Parse(std::string_view text) {
  if (text.empty()) return errors::Fail(ErrFormatWrong);
  Quantity q;
  if (text == "0") {
    q.format_ = Format::kDecimalSI;
    q.text_ = "0";
    return q;
  }
  auto pieces = Split(text);
  if (!pieces) return errors::Fail(pieces.error());
  const Pieces& p = *pieces;
  auto sfx = Interpret(p.suffix);
  if (!sfx) return errors::Fail(ErrSuffix);

  q.format_ = sfx->format;
  q.negative_ = !p.positive;
  q.digits_ = std::string(p.num) + std::string(p.denom);
  // The point is dropped by joining both digit runs, and the exponent makes up for it: "1.5"
  // becomes 15 with exponent -1.
  q.exponent_ = -static_cast<int64_t>(p.denom.size());
  if (sfx->base == 10) {
    q.exponent_ += sfx->exponent;
  } else {
    // Binary exponents are multiples of ten, so Gi (30) means three multiplications by 1024.
    // "1.5Gi" goes from 15 to 16106127360 with exponent -1, which Normalize turns into 1610612736
    // with exponent 0.
    for (int i = 0; i < sfx->exponent / 10; ++i) MulSmall(q.digits_, 1024);
  }
  Normalize(q.digits_, q.exponent_);

  if (!q.IsZero()) {
    // Round the magnitude up to a whole number of billionths.
    if (q.exponent_ < -9) {
      // The last digit is not zero after Normalize, so whatever is cut off is non-zero and the
      // increment is always due. "3.001n" is 3001 with exponent -12: three digits go, 3 remains
      // and becomes 4. If no digit remains, the result is one billionth.
      const int64_t drop = -9 - q.exponent_;
      if (drop >= static_cast<int64_t>(q.digits_.size())) {
        q.digits_ = "1";
      } else {
        q.digits_.resize(q.digits_.size() - static_cast<size_t>(drop));
        Increment(q.digits_);
      }
      q.exponent_ = -9;
      Normalize(q.digits_, q.exponent_);
    }
    if (q.format_ == Format::kBinarySI) {
      if (CompareMagnitude(q.digits_, q.exponent_, kMaxInt64, 0) > 0) {
        q.digits_ = kMaxInt64;
        q.exponent_ = 0;
        // The digits now equal a value that may also be written directly, so this flag is what
        // lets Int64 tell the two apart.
        q.capped_ = true;
      }
      if (CompareMagnitude(q.digits_, q.exponent_, "1", 0) < 0) q.format_ = Format::kDecimalSI;
    }
  } else {
    q.negative_ = false;
  }

  // Tests the pieces as written, but stores the full text with its sign and leading zeros.
  if (KeepsText(p, *sfx)) q.text_ = std::string(text);
  return q;
}

Quantity Quantity::FromInt64(int64_t value, Format format) {
  Quantity q;
  q.format_ = format;
  q.negative_ = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 has
  // no signed counterpart.
  const uint64_t mag = value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  q.digits_ = std::to_string(mag);
  q.exponent_ = 0;
  Normalize(q.digits_, q.exponent_);
  if (q.IsZero()) q.negative_ = false;
  return q;
}

int Quantity::Sign() const {
  if (IsZero()) return 0;
  return negative_ ? -1 : 1;
}

int64_t Quantity::Value() const {
  if (IsZero()) return 0;
  // Zero or negative for values below one tenth: the loop then adds nothing, and the fraction step
  // alone yields 1.
  const int64_t int_digits = static_cast<int64_t>(digits_.size()) + exponent_;
  // Magnitude rounded up to a whole number, as long as it stays below 2^64.
  unsigned __int128 mag = 0;
  bool huge = false;
  // A number with 21 integer digits is at least 10^20 and so beyond 64 bits; stopping here also
  // keeps the loop short for huge exponents.
  if (int_digits > 20) {
    huge = true;
  } else {
    for (int64_t i = 0; i < int_digits; ++i) {
      const char c =
          i < static_cast<int64_t>(digits_.size()) ? digits_[static_cast<size_t>(i)] : '0';
      mag = mag * 10 + static_cast<unsigned>(c - '0');
    }
    if (exponent_ < 0) ++mag;  // normalised: a negative exponent means a non-zero fraction
  }
  constexpr unsigned __int128 kMax =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (negative_) {
    if (huge || mag > kMax + 1) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(-static_cast<__int128>(mag));
  }
  if (huge || mag > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(mag);
}

errors::Result<int64_t> Quantity::Int64() const {
  // Compares the exact value before rounding. The bounds are whole numbers, so a value that passes
  // still fits once rounded up: 9223372036854775806.5 becomes 9223372036854775807.
  if (capped_ || CompareMagnitude(digits_, exponent_, negative_ ? kMinInt64Magnitude : kMaxInt64,
                                  0) > 0)
    return errors::Fail(ErrOutOfRange);
  return Value();
}

std::string Quantity::String() const {
  if (!text_.empty()) return text_;
  if (IsZero()) return "0";
  const std::string sign = negative_ ? "-" : "";

  Format format = format_;
  if (format == Format::kBinarySI) {
    const bool small = CompareMagnitude(digits_, exponent_, "1024", 0) < 0;
    if (small || exponent_ < 0) format = Format::kDecimalSI;
  }

  if (format == Format::kBinarySI) {
    std::string n = digits_ + std::string(static_cast<size_t>(exponent_), '0');
    int times = 0;
    // 21474836480 divides to 20971520, 20480 and then 20, so times is 3 and the suffix Gi. 3000
    // leaves a remainder at once and gets no suffix. The magnitude is at most 2^63, which is 8 *
    // 1024^6, so times stays within the six table entries.
    while (CompareMagnitude(n, 0, "1024", 0) >= 0) {
      std::string t = n;
      if (DivSmall(t, 1024) != 0) break;
      n = std::move(t);
      ++times;
    }
    const std::string_view suffix =
        times == 0 ? "" : kBinarySuffixes[static_cast<size_t>(times - 1)].first;
    return sign + n + std::string(suffix);
  }

  // Lower the exponent to a multiple of three.
  std::string n = digits_;
  int64_t exp = exponent_;
  // The remainder of a negative number is negative in C++, so it is shifted into 0 to 2. Exponent
  // -1 gives 2: 15 becomes 1500 with exponent -3, printed as "1500e-3".
  const int64_t r = ((exp % 3) + 3) % 3;
  n.append(static_cast<size_t>(r), '0');
  exp -= r;
  if (format == Format::kDecimalSI) {
    for (const auto& [text, e] : kDecimalSuffixes)
      if (e == exp) return sign + n + std::string(text);
    // Beyond the largest suffix: the exponent form reads back as the same value.
  }
  // "1.5e3" ends here as 1500 with exponent 0 and is printed without an "e0".
  if (exp == 0) return sign + n;
  return sign + n + "e" + std::to_string(exp);
}

}  // namespace platform::quantity

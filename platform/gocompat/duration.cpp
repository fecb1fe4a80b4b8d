/*
 * Reads a duration as a run of number-and-unit pairs, converts each to nanoseconds and adds them
 * up. The sum is kept as an unsigned magnitude, and the sign, read once at the front, is applied
 * only at the end. Failures quote the whole original text, not just the part left to read.
 */
#include "platform/gocompat/duration.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/gocompat/strconv.h"

namespace platform::gocompat {

namespace {

// 2^63 is the magnitude of the smallest int64, one more than the largest positive value, so the
// positive case needs its own check at the end.
constexpr std::uint64_t kMaxDuration = std::uint64_t{1} << 63;

errors::Error InvalidDuration(std::string_view orig) {
  return errors::New("time: invalid duration " + Quote(orig));
}

std::uint64_t DurationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike but are different bytes in
  // the text, so both are listed.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the unit.
  return 0;
}

bool IsDurationDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Fail(InvalidDuration(orig));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDurationDigit(s[0]))) return errors::Fail(InvalidDuration(orig));
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDurationDigit(s[i]); ++i) {
      // Checked before multiplying so that v * 10 plus a digit still fits in 64 bits; the check
      // after it catches a last digit that passes 2^63.
      if (v > kMaxDuration / 10) return errors::Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxDuration) return errors::Fail(InvalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDurationDigit(s[j]); ++j) {
        // Fraction digits beyond what f can hold are still consumed but no longer counted: they
        // cost precision, not an error.
        if (overflow) continue;
        if (f > (kMaxDuration - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMaxDuration) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return errors::Fail(InvalidDuration(orig));
    // The unit runs up to the next digit or point, so "1h30m" splits into "h" and then "30m",
    // while a sign in the middle becomes part of an unknown unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDurationDigit(s[u])) ++u;
    if (u == 0) return errors::Fail(errors::New("time: missing unit in duration " + Quote(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = DurationUnit(unit_text);
    if (unit == 0)
      return errors::Fail(errors::New(fmt::format("time: unknown unit {} in duration {}",
                                                  Quote(unit_text), Quote(orig))));
    if (v > kMaxDuration / unit) return errors::Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 to the 1000000000
      // already in v.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return errors::Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMaxDuration) return errors::Fail(InvalidDuration(orig));
  }
  // Negating while unsigned lets a magnitude of exactly 2^63 become the smallest int64.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kMaxDuration - 1) return errors::Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace platform::gocompat

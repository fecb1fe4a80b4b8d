#pragma once
// Kubernetes-style resource quantities: a decimal number with an SI suffix ("500m", "1G"), a
// binary suffix ("512Ki", "20Gi") or a decimal exponent ("1e3"). Values are exact decimals;
// parsing rounds up to the nearest billionth (1n) so that a small non-zero request never
// becomes zero. The text form is the canonical one Kubernetes prints: the largest suffix that
// keeps the number whole, in the notation the quantity was written in.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::quantity {

/// The notation a quantity is printed in.
enum class Format {
  kDecimalExponent,  ///< 12e6
  kBinarySI,         ///< 12Mi
  kDecimalSI,        ///< 12M
};

/// "DecimalExponent", "BinarySI" or "DecimalSI".
std::string_view FormatName(Format f);

class Quantity {
 public:
  /// Zero, printed as "0".
  Quantity() = default;

  /// value, printed in format.
  static Quantity FromInt64(int64_t value, Format format);

  Format format() const { return format_; }

  bool IsZero() const { return digits_ == "0"; }
  /// -1, 0 or 1.
  int Sign() const;

  /// The value in whole units, rounded away from zero; values beyond the 64-bit range give
  /// the nearest 64-bit value.
  int64_t Value() const;

  /// The value in whole units, rounded away from zero, when the 64-bit range holds it; fails
  /// with ErrOutOfRange otherwise (also for a BinarySI text that Parse capped).
  errors::Result<int64_t> Int64() const;

  /// The canonical text: for BinarySI the largest power of 1024 that divides the value (a value
  /// that is not a whole number, or lies strictly between -1024 and 1024, is printed as
  /// DecimalSI); for DecimalSI and DecimalExponent the number with its exponent lowered to a
  /// multiple of three ("1500M" stays "1500M", "1.5G" reads "1500M"). A text that was parsed
  /// and was already in canonical shape is given back as written.
  std::string String() const;

  bool operator==(const Quantity&) const = default;

 private:
  friend errors::Result<Quantity> Parse(std::string_view text);

  bool negative_ = false;
  std::string digits_ = "0";  ///< magnitude without leading or trailing zeros ("0" for zero)
  int64_t exponent_ = 0;      ///< value = digits * 10^exponent
  Format format_ = Format::kDecimalExponent;
  std::string text_;  ///< the parsed text when it is already canonical
  bool capped_ = false;  ///< the written value was beyond 2^63-1 and was capped
};

/// Reads a quantity: an optional sign, digits with an optional fraction, then an optional
/// suffix: n u m "" k M G T P E (powers of 1000), Ki Mi Gi Ti Pi Ei (powers of 1024) or
/// e/E and a signed integer (power of ten). Values are rounded up to 1n; BinarySI values are
/// capped at 2^63-1.
errors::Result<Quantity> Parse(std::string_view text);

/// The text does not have the shape of a quantity.
extern const errors::Error ErrFormatWrong;
/// The numeric part cannot be read.
extern const errors::Error ErrNumeric;
/// The suffix is not one of the known ones.
extern const errors::Error ErrSuffix;
/// The value does not fit 64 bits.
extern const errors::Error ErrOutOfRange;

}  // namespace platform::quantity

#pragma once
// What both leveled loggers share: the values of key/value pairs, the line built from a name
// prefix and the pairs, and appending a line to a log file.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"

namespace pkg::log {

namespace errors = ::platform::errors;

/// A key or value of a key/value pair: a text, bool, number, error, null or any JSON value.
class Value {
 public:
  enum class Kind { kNull, kString, kBool, kInt, kUint, kFloat, kError, kJson };

  Value(std::nullptr_t) {}
  Value(const char* s) : kind_(Kind::kString), str_(s) {}
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Value(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}
  Value(bool b) : kind_(Kind::kBool), int_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : kind_(Kind::kInt), int_(i) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : kind_(Kind::kUint), uint_(u) {}
  Value(double f) : kind_(Kind::kFloat), float_(f) {}
  Value(errors::Error e) : kind_(Kind::kError), err_(std::move(e)) {}
  Value(nlohmann::ordered_json j) : kind_(Kind::kJson), json_(std::move(j)) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  const std::optional<errors::Error>& err() const { return err_; }

  /// The value as Go's %s prints it: texts and errors as they are, others as "%!s(int=5)".
  std::string GoString() const;
  /// The JSON form (an error is written as {}, as Go writes error values); fails for NaN and
  /// infinities.
  errors::Result<std::string> JSON() const;

 private:
  Kind kind_ = Kind::kNull;
  std::string str_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::optional<errors::Error> err_;
  nlohmann::ordered_json json_;
};

/// The line of a message: "[prefix] " when there is a prefix, the value of "msg", ": " and the
/// value of "error" when there is one, then " key=<JSON>" for every other key in the order of
/// its first appearance with its last value, and a line break. Fails with the warning text that
/// replaces the line (odd pairs, a key that is not a text, a msg that is not a text, an error
/// that is not an error, a value that cannot be written as JSON).
errors::Result<std::string> BuildLine(std::string_view prefix, const std::vector<Value>& pairs);

/// Appends text to a log file, making its directory (mode dir_mode) and the file (mode 0600)
/// when missing. A failure writes its text to standard error and ends the process with status 1.
void AppendToFile(const std::string& path, std::string_view text, unsigned dir_mode);

}  // namespace pkg::log

#pragma once
// Field paths and field errors: where in an object a value is wrong and why, with the texts of
// the Kubernetes API's validation.

#include <string>
#include <string_view>
#include <vector>

namespace pkg::api::validation {

/// A path to a member: "metadata.labels", "spec.items[2]", "metadata.annotations[key]".
class Path {
 public:
  static Path Root(std::string_view name) { return Path(std::string(name)); }
  Path Child(std::string_view name) const;
  Path Key(std::string_view key) const;
  Path Index(std::size_t i) const;
  const std::string& String() const { return text_; }
  bool operator==(const Path&) const = default;

 private:
  explicit Path(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class ErrorType { kInvalid, kTooLong };

struct Error {
  ErrorType type;
  std::string field;      ///< the path's text
  std::string bad_value;  ///< the offending value (a text)
  std::string detail;

  /// "<field>: Invalid value: \"<value>\": <detail>" or "<field>: Too long: <detail>".
  std::string Message() const;
  bool operator==(const Error&) const = default;
};

using ErrorList = std::vector<Error>;

Error Invalid(const Path& path, std::string value, std::string detail);
/// A value longer than `max` bytes.
Error TooLong(const Path& path, std::string value, std::size_t max);

}  // namespace pkg::api::validation

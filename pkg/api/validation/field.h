#pragma once
// Field paths and field errors: where in an object a value is wrong and why, with the texts of
// the Kubernetes API's validation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/api/meta/v1/types.gen.h"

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

enum class ErrorType { kRequired, kInvalid, kForbidden, kTooLong };

using StringMap = std::optional<std::map<std::string, std::string>>;
using StringList = std::optional<std::vector<std::string>>;

/// The offending value of an error: none (null), a text, a number, a flag, a label map, a list
/// of texts or a label selector. Texts are shown quoted, records and maps as Go writes them
/// with "%#v".
using BadValue =
    std::variant<std::monostate, std::string, std::int64_t, bool, StringMap, StringList, meta::v1::LabelSelector>;

/// The text an error shows for `value`.
std::string Show(const BadValue& value);

struct Error {
  ErrorType type;
  std::string field;    ///< the path's text
  BadValue bad_value;   ///< not shown for required, forbidden and too-long errors
  std::string detail;

  /// "<field>: Invalid value: <value>: <detail>", "<field>: Required value: <detail>",
  /// "<field>: Forbidden: <detail>" or "<field>: Too long: <detail>".
  std::string Message() const;
  bool operator==(const Error& other) const;
};

using ErrorList = std::vector<Error>;

Error Invalid(const Path& path, BadValue value, std::string detail);
Error Required(const Path& path, std::string detail);
Error Forbidden(const Path& path, std::string detail);
/// A value longer than `max` bytes.
Error TooLong(const Path& path, std::string value, std::size_t max);

}  // namespace pkg::api::validation

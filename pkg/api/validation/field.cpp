#include "pkg/api/validation/field.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace pkg::api::validation {

Path Path::Child(std::string_view name) const { return Path(text_.empty() ? std::string(name) : text_ + "." + std::string(name)); }

Path Path::Key(std::string_view key) const { return Path(fmt::format("{}[{}]", text_, key)); }

Path Path::Index(std::size_t i) const { return Path(fmt::format("{}[{}]", text_, i)); }

std::string Error::Message() const {
  std::string body;
  switch (type) {
    case ErrorType::kInvalid:
      body = "Invalid value: " + platform::gocompat::Quote(bad_value);
      break;
    case ErrorType::kTooLong:
      body = "Too long";
      break;
  }
  if (!detail.empty()) body += ": " + detail;
  return field + ": " + body;
}

Error Invalid(const Path& path, std::string value, std::string detail) {
  return {ErrorType::kInvalid, path.String(), std::move(value), std::move(detail)};
}

Error TooLong(const Path& path, std::string value, std::size_t max) {
  return {ErrorType::kTooLong, path.String(), std::move(value), fmt::format("may not be more than {} bytes", max)};
}

}  // namespace pkg::api::validation

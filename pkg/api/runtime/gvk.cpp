/*
 * Writes group, version and kind values as text and reads apiVersion text back; for a group and
 * version without slashes, ParseGroupVersion returns the value that GroupVersion::String wrote.
 */
#include "pkg/api/runtime/gvk.h"

#include <fmt/format.h>

namespace pkg::api::runtime {

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

std::string GroupVersionKind::String() const {
  return fmt::format("{}/{}, Kind={}", group, version, kind);
}

errors::Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") return GroupVersion{};
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(text)};
  // A second slash is refused, while an empty half passes.
  if (text.find('/', slash + 1) != std::string_view::npos)
    return errors::Fail(errors::New(fmt::format("unexpected GroupVersion string: {}", text)));
  return GroupVersion{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

}  // namespace pkg::api::runtime

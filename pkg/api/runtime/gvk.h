#pragma once
// API group, version and kind: the names under which a type registry knows object types.

#include <compare>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace pkg::api {
namespace errors = ::platform::errors;
}  // namespace pkg::api

namespace pkg::api::runtime {

struct GroupVersion {
  std::string group;  ///< empty for the core group
  std::string version;

  /// "group/version", or the version alone for the core group.
  std::string String() const;
  bool Empty() const { return group.empty() && version.empty(); }
  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  /// "group/version, Kind=kind", the form used in messages.
  std::string String() const;
  auto operator<=>(const GroupVersionKind&) const = default;
};

/// Reads an apiVersion text: "" gives the empty group version, "v1" the core group, "g/v" a
/// named group; any other form fails with "unexpected GroupVersion string: <text>".
errors::Result<GroupVersion> ParseGroupVersion(std::string_view text);

}  // namespace pkg::api::runtime

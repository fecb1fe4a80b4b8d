#pragma once
// The name of an object together with its namespace.

#include <string>

namespace pkg::api::types {

/// An object's namespace (empty for cluster-wide objects) and name.
struct NamespacedName {
  std::string namespace_;
  std::string name;

  bool operator==(const NamespacedName&) const = default;
};

}  // namespace pkg::api::types

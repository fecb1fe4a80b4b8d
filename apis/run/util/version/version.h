#pragma once
// Version texts of the release group.

#include <string>
#include <string_view>

namespace apis::run::util::version {

/// `v` itself when it begins with "v", else "v" followed by it ("" gives "v").
inline std::string WithV(std::string_view v) {
  if (v.starts_with('v')) return std::string(v);
  return "v" + std::string(v);
}

}  // namespace apis::run::util::version

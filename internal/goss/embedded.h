#pragma once
// The server-test suite carried in the executable.

#include <span>
#include <string_view>

namespace internal::goss {

struct EmbeddedFile {
  std::string_view path;  ///< "templates/<name>"
  std::string_view data;
};

/// The suite's files, in name order.
std::span<const EmbeddedFile> EmbeddedTemplates();

}  // namespace internal::goss

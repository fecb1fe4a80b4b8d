#include "pkg/imagename/imagename.h"

#include <fmt/format.h>

#include "platform/gocompat/utf8.h"

namespace pkg::imagename {

std::string Fault(std::string_view name, std::size_t max_bytes) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is \".\" or \"..\"";
  if (!platform::gocompat::ValidUTF8(name)) return "is not valid UTF-8";
  for (std::size_t i = 0; i < name.size();) {
    auto [r, width] = platform::gocompat::DecodeRune(name.substr(i));
    if (r == '/') return "holds a \"/\"";
    if (r == '"') return "holds a double quote";
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return "holds a control character";
    i += width;
  }
  if (name.size() > max_bytes) return fmt::format("is longer than {} bytes", max_bytes);
  return {};
}

}  // namespace pkg::imagename

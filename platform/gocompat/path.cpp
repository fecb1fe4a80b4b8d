/*
 * Handles slash-separated paths purely as text, without looking at a file system. CleanPath splits
 * the path and rebuilds it from a stack of elements, and JoinPath relies on it for the final form.
 */
#include "platform/gocompat/path.h"

#include <vector>

namespace platform::gocompat {

std::string CleanPath(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), where the last turn sees an empty part and adds nothing.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // A ".." kept on the stack cannot be cancelled by the next: "../../a" stays whole, while
      // "a/../b" gives "b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // CleanPath would turn the empty text into ".".
  if (joined.empty()) return {};
  return CleanPath(joined);
}

std::string_view PathExt(std::string_view p) {
  // Stopping at a slash keeps a directory's dot out: "a.b/c" has no extension.
  for (std::size_t i = p.size(); i-- > 0 && p[i] != '/';)
    if (p[i] == '.') return p.substr(i);
  return {};
}

}  // namespace platform::gocompat

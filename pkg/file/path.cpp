/*
 * Joins and splits paths as text, with Join and Dir normalising through Clean while Base cuts its
 * result straight from the input.
 */
#include "pkg/file/path.h"

#include <vector>

#include "platform/gocompat/path.h"

namespace pkg::file {

std::string Clean(std::string_view path) { return platform::gocompat::CleanPath(path); }

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash preserves the root: "/a" passes "/" on, whereas dropping it would pass an
  // empty string, which cleans to ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace pkg::file

/*
 * Converts between the bracket text and the two fields, and tests the path's extension. Reading
 * ends the name at the first ']', so "[a]b]c" gives "a" and "b]c".
 */
#include "stratolink/object/datastore_path.h"

#include "platform/gocompat/path.h"
#include "platform/gocompat/strings.h"

namespace stratolink::object {

namespace gocompat = ::platform::gocompat;

bool DatastorePath::FromString(std::string_view text) {
  text = gocompat::TrimSpace(text);
  if (text.empty() || text.front() != '[') return false;
  text.remove_prefix(1);
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return false;
  // Both brackets are found before either field is written, so a failed read changes nothing.
  Datastore = std::string(text.substr(0, close));
  Path = std::string(gocompat::TrimSpace(text.substr(close + 1)));
  return true;
}

std::string DatastorePath::String() const {
  std::string out = "[" + Datastore + "]";
  if (!Path.empty()) out += " " + Path;
  return out;
}

bool DatastorePath::IsVMDK() const { return gocompat::PathExt(Path) == ".vmdk"; }

}  // namespace stratolink::object

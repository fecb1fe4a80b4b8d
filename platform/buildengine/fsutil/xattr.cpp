/*
 * Copies extended attributes between a path and a map, using the l-variants of the calls so that a
 * final link is itself the subject. Reading asks for each size first and then fetches into a
 * buffer of that size.
 */
#include "platform/buildengine/fsutil/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "platform/buildengine/fsutil/path.h"

namespace platform::buildengine::fsutil {

errors::Result<std::map<std::string, std::string>> GetXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  ssize_t n = llistxattr(path.c_str(), nullptr, 0);
  if (n < 0) {
    if (errno == ENOTSUP) return out;
    return errors::Fail(SysError("list extended attributes of", path, errno));
  }
  if (n == 0) return out;
  std::vector<char> names(static_cast<size_t>(n));
  n = llistxattr(path.c_str(), names.data(), names.size());
  if (n < 0) return errors::Fail(SysError("list extended attributes of", path, errno));
  // The list holds names back to back, each ended by a NUL: "user.a\0user.b\0" gives steps of 7
  // bytes.
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    std::string name(&names[i]);
    i += name.size() + 1;
    ssize_t len = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (len < 0) {
      // The attribute was removed after the listing, so it counts as absent.
      if (errno == ENODATA) continue;
      return errors::Fail(SysError("read extended attribute " + name + " of", path, errno));
    }
    std::string value(static_cast<size_t>(len), '\0');
    len = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (len < 0) return errors::Fail(SysError("read extended attribute " + name + " of", path, errno));
    // Drops the unused tail if the value shrank between the two calls.
    value.resize(static_cast<size_t>(len));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

errors::Status SetXattrs(const std::string& path, const std::map<std::string, std::string>& attrs) {
  for (const auto& [name, value] : attrs) {
    // Flag 0 creates or replaces. Attributes missing from the map stay, and a failure leaves the
    // earlier ones set.
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
      return errors::Fail(SysError("set extended attribute " + name + " of", path, errno));
  }
  return {};
}

}  // namespace platform::buildengine::fsutil

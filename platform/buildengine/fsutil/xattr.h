#pragma once
// Extended attributes of a path, without following a final symbolic link.

#include <map>
#include <string>

#include "platform/errors/errors.h"

namespace platform::buildengine::fsutil {

/// Every extended attribute of path by name (empty where the file system has none).
errors::Result<std::map<std::string, std::string>> GetXattrs(const std::string& path);
errors::Status SetXattrs(const std::string& path, const std::map<std::string, std::string>& attrs);

}  // namespace platform::buildengine::fsutil

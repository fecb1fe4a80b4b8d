#pragma once
// Paths inside a root directory: symbolic links are resolved as if the root were "/", so no
// path ever leaves the root.

#include <string>

#include "platform/errors/errors.h"

namespace platform::buildengine::fsutil {

/// The host path of path inside root, following symbolic links of every element (of the last
/// one only when follow_final). Elements that do not exist are kept as they are.
errors::Result<std::string> ResolveInRoot(const std::string& root, const std::string& path, bool follow_final);

/// The target of the symbolic link at path.
errors::Result<std::string> ReadLink(const std::string& path);

/// "errno text" of the current errno with context: "<what> <path>: <text>".
errors::Error SysError(const std::string& what, const std::string& path, int err);

}  // namespace platform::buildengine::fsutil

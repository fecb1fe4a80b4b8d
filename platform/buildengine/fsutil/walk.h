#pragma once
// A walk of a directory tree in lexical order, directories before their contents.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/errors/errors.h"

namespace platform::buildengine::fsutil {

enum class WalkAction { Continue, SkipDir };

/// Calls fn for every entry below root (not root itself) with its slash-separated path relative
/// to root and its lstat; SkipDir on a directory leaves out its contents. Entries of a directory
/// come sorted by name. Stops at the first error.
errors::Status Walk(const std::string& root,
                    const std::function<errors::Result<WalkAction>(const std::string& rel, const struct stat& st)>& fn);

/// The names in a directory, sorted. With refuse_link, a directory reached through a symbolic
/// link at dir's last element is refused (ELOOP) instead of read.
errors::Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool refuse_link = false);

}  // namespace platform::buildengine::fsutil

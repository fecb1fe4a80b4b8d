#pragma once
// Slash-separated paths, as Go's "path" package treats them.

#include <string>
#include <string_view>

namespace platform::gocompat {

/// The shortest lexically equal path, as path.Clean: repeated slashes become one, "." elements
/// go, ".." removes the element before it (at the root it goes too), no trailing slash; "" is
/// ".".
std::string CleanPath(std::string_view p);

/// The extension of the last slash-separated element, from its last dot to the end (".vmdk"),
/// as path.Ext; empty when that element has no dot.
std::string_view PathExt(std::string_view p);

}  // namespace platform::gocompat

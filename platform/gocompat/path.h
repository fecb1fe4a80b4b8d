#pragma once
// Slash-separated paths, as Go's "path" package treats them.

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::gocompat {

/// The shortest lexically equal path, as path.Clean: repeated slashes become one, "." elements
/// go, ".." removes the element before it (at the root it goes too), no trailing slash; "" is
/// ".".
std::string CleanPath(std::string_view p);

/// The last element, as path.Base: trailing slashes are removed first; "" gives ".", a path of
/// slashes only "/".
std::string PathBase(std::string_view p);

/// The elements joined with slashes and cleaned, as path.Join; empty elements are left out, and
/// no element (or only empty ones) gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);

/// The extension of the last slash-separated element, from its last dot to the end (".vmdk"),
/// as path.Ext; empty when that element has no dot.
std::string_view PathExt(std::string_view p);

}  // namespace platform::gocompat

#pragma once
// Programming errors of a caller (a value of the wrong type for a slot, a type that cannot be
// hashed) end the program with a short message, as a panic does.

#include <string_view>

namespace platform::rtype {

/// Writes "panic: <message>" to standard error and aborts.
[[noreturn]] void Raise(std::string_view message);

}  // namespace platform::rtype

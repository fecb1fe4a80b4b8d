#pragma once
// Deep recursion of the record coders: a value nested thousands of levels deep is walked by
// recursion, and wherever the stack a level runs on is running short the walk continues on a
// fresh stack (the caller waits), so a caller on a small thread survives any nesting the coders
// accept.

#include <cstddef>

#include "platform/stack/stack.h"

namespace stratolink::oxla25::xml {

using platform::stack::FreshStackRunner;
using platform::stack::SetFreshStackRunner;

/// Stack the loop over an element's children leaves free before it goes on elsewhere: more than
/// the walk down to the next such loop takes, so the children it reads need no move of their own
/// (each of a long list of them would pay for one).
inline constexpr std::size_t kChildrenReserve = platform::stack::kReserve + (std::size_t{64} << 10);

/// The error of a walk that could not move to a fresh stack.
inline constexpr const char* kNoFreshStack = "xml: value nested too deep: no memory for a fresh stack";

}  // namespace stratolink::oxla25::xml

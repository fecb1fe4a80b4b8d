#pragma once
// Deep recursion of the record coders: a value nested thousands of levels deep is walked by
// recursion, and every so many levels the walk continues on a fresh stack (the caller waits), so
// no stack holds more than a bounded number of levels.

#include <cstddef>
#include <functional>

#include "platform/stack/stack.h"

namespace stratolink::oxla25::xml {

/// Levels walked on one stack before the walk moves to a fresh one.
inline constexpr int kLevelsPerStack = 512;

/// Room for kLevelsPerStack levels with sanitizer-sized frames, several times over.
inline constexpr std::size_t kFreshStackBytes = 16u << 20;

/// Runs fn on a stack of its own and waits for it; false (fn not run) when no such stack can be
/// had.
inline bool RunOnFreshStack(const std::function<void()>& fn) {
  return platform::stack::RunOnFreshStack(fn, kFreshStackBytes);
}

using platform::stack::FreshStackRunner;
using platform::stack::SetFreshStackRunner;

/// The error of a walk that could not move to a fresh stack.
inline constexpr const char* kNoFreshStack = "xml: value nested too deep: no memory for a fresh stack";

}  // namespace stratolink::oxla25::xml

#pragma once
// Deep recursion: a walk over a value nested thousands of levels deep can continue on a fresh
// stack of the same thread (the caller's frames wait on theirs), so no one stack holds more than
// a bounded number of levels.

#include <cstddef>
#include <functional>

namespace platform::rtype {

/// Runs fn on this thread on a stack of stack_bytes of its own and returns when fn does; false (fn
/// not run) when no such stack can be had. The stacks are kept for later calls of the thread: a
/// call costs a switch of stacks, not a mapping.
bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes);

/// How a walk is moved to a fresh stack: run fn there and wait, or give false without running it.
using FreshStackRunner = bool (*)(const std::function<void()>& fn);
/// Replaces the runner (nullptr: the thread-starting one) and gives the one before (nullptr when
/// it was the thread-starting one); for tests.
FreshStackRunner SetFreshStackRunner(FreshStackRunner runner);

}  // namespace platform::rtype

#pragma once
// Deep recursion: a walk over a value nested thousands of levels deep can continue on a thread of
// its own with a fresh stack (the caller waits), so no one stack holds more than a bounded
// number of levels.

#include <cstddef>
#include <functional>

namespace platform::rtype {

/// Runs fn on a new thread with a stack of stack_bytes and waits for it; false (fn not run) when
/// no thread can be started.
bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes);

/// How a walk is moved to a fresh stack: run fn there and wait, or give false without running it.
using FreshStackRunner = bool (*)(const std::function<void()>& fn);
/// Replaces the runner (nullptr: the thread-starting one) and gives the one before (nullptr when
/// it was the thread-starting one); for tests.
FreshStackRunner SetFreshStackRunner(FreshStackRunner runner);

}  // namespace platform::rtype

#pragma once
// Deep recursion of the record coders: a value nested thousands of levels deep is walked by
// recursion, and every so many levels the walk continues on a thread of its own with a fresh
// stack (the caller waits), so no stack holds more than a bounded number of levels.

#include <functional>

namespace stratolink::oxla25::xml {

/// Levels walked on one stack before the walk moves to a fresh one.
inline constexpr int kLevelsPerStack = 512;

/// Runs fn on a new thread with a stack of its own and waits for it; false (fn not run) when no
/// thread can be started.
bool RunOnFreshStack(const std::function<void()>& fn);

/// How a walk is moved to a fresh stack: run fn there and wait, or give false without running it.
using FreshStackRunner = bool (*)(const std::function<void()>& fn);
/// Replaces the runner (nullptr: the thread-starting one) and gives the one before; for tests.
FreshStackRunner SetFreshStackRunner(FreshStackRunner runner);

/// The error of a walk that could not move to a fresh stack.
inline constexpr const char* kNoFreshStack = "xml: value nested too deep: no thread for a fresh stack";

}  // namespace stratolink::oxla25::xml

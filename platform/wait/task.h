#pragma once
// Background tasks: a function run on a thread of its own, which nobody joins.

#include <functional>

namespace platform::wait {

/// Runs fn on a new detached thread. A thread that cannot be started ends the process with
/// "fatal: cannot start a background task: <reason>", as a runtime that cannot make a thread
/// does.
void Go(std::function<void()> fn);

/// How many functions started by Go have not returned yet.
int RunningTasks();

}  // namespace platform::wait

/*
 * Runs each function on its own detached thread and counts it in one process-wide counter, raised
 * before the thread starts so that a task is never missed.
 */
#include "platform/wait/task.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace platform::wait {

namespace {
std::atomic<int> running{0};
}

void Go(std::function<void()> fn) {
  running.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the task counts as ended
      // Pairs with the acquire load in RunningTasks: a caller that reads zero also sees what the
      // tasks wrote.
      running.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: cannot start a background task: %s\n", e.what());
    std::abort();
  }
}

int RunningTasks() { return running.load(std::memory_order_acquire); }

}  // namespace platform::wait

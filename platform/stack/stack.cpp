#include "platform/stack/stack.h"

#include <pthread.h>

#include <atomic>

namespace platform::stack {
namespace {

void* RunFreshStackCall(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

std::atomic<FreshStackRunner> fresh_stack_runner{nullptr};

// Where a thread whose stack cannot be told is taken to end, below its first frame that asks: a
// walk then moves to fresh stacks early rather than late.
constexpr std::uintptr_t kUnknownStackAssumed = std::uintptr_t{512} << 10;

}  // namespace

namespace detail {

thread_local std::uintptr_t stack_low = 0;

std::uintptr_t StackLow() {
  std::uintptr_t low = 0;
  pthread_attr_t attr;
  // For the main thread the C library reads the process's memory map once here.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || low >= here) low = here > kUnknownStackAssumed ? here - kUnknownStackAssumed : 1;
  stack_low = low;
  return low;
}

}  // namespace detail

std::size_t Left() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t low = detail::stack_low;
  if (low == 0) low = detail::StackLow();
  return here > low ? here - low : 0;
}

FreshStackRunner SetFreshStackRunner(FreshStackRunner r) { return fresh_stack_runner.exchange(r); }

bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes) {
  if (const FreshStackRunner r = fresh_stack_runner.load()) return r(fn);
  return RunOnThread(fn, stack_bytes);
}

bool RunOnThread(const std::function<void()>& fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(&thread, &attr, &RunFreshStackCall, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace platform::stack

#pragma once
// Deep recursion: a walk over a value nested thousands of levels deep can continue on a thread of
// its own with a fresh stack (the caller waits), so that no one stack has to hold every level.
//
// A walk asks at each level whether its thread's stack is running short (Short: one compare of
// the frame address with the stack's end, which each thread finds once) and moves to a fresh stack
// only then (OnStack). The levels a stack holds so follow from the stack the walk was called on
// and the frames of the build that runs it, not from a count fixed in advance: the same walk holds
// on a worker thread of 1 MiB, on the main thread of 8 MiB and in a build whose sanitizers make
// every frame several times larger.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::stack {

/// Stack a walk leaves free below a level before it goes on elsewhere: room for one level of any
/// walk here and the library calls below it, with sanitizer-sized frames, several times over.
inline constexpr std::size_t kReserve = std::size_t{256} << 10;

/// The stack of the thread a walk continues on.
inline constexpr std::size_t kFreshStackBytes = std::size_t{16} << 20;

/// Runs fn on a new thread with a stack of stack_bytes and waits for it; false (fn not run) when
/// no thread can be started.
bool RunOnThread(const std::function<void()>& fn, std::size_t stack_bytes);

/// As RunOnThread, or through the runner SetFreshStackRunner installed.
bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes);

/// How a walk is moved to a fresh stack: run fn there and wait, or give false without running it.
using FreshStackRunner = bool (*)(const std::function<void()>& fn);
/// Replaces the runner (nullptr: the thread-starting one) and gives the one before (nullptr when
/// it was the thread-starting one); for tests.
FreshStackRunner SetFreshStackRunner(FreshStackRunner runner);

namespace detail {
/// The lowest address of this thread's stack that a frame may use; 0 until StackLow found it.
extern thread_local std::uintptr_t stack_low;
std::uintptr_t StackLow();
}  // namespace detail

/// Bytes of this thread's stack below the caller's frame.
std::size_t Left();

/// Whether less than `reserve` bytes of this thread's stack are left below the caller's frame.
[[gnu::always_inline]] inline bool Short(std::size_t reserve = kReserve) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t low = detail::stack_low;
  if (low == 0) [[unlikely]]
    low = detail::StackLow();
  return here < low + reserve;
}

/// fn() on a fresh stack of kFreshStackBytes (the caller waits); no_thread() in its place when
/// no thread can be started for it. Out of line, so that a walk that calls it at the top of a
/// level (`if (Short()) return OnFreshStack(...)`) keeps its frames as they were.
/// An exception fn throws there is thrown here.
template <typename F, typename G>
[[gnu::noinline]] std::invoke_result_t<F&> OnFreshStack(F&& fn, G&& no_thread) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr thrown;
  if constexpr (std::is_void_v<R>) {
    const bool ran = RunOnFreshStack(
        [&] {
          try {
            fn();
          } catch (...) {
            thrown = std::current_exception();
          }
        },
        kFreshStackBytes);
    if (thrown) std::rethrow_exception(thrown);
    if (!ran) no_thread();
  } else {
    std::optional<R> result;
    const bool ran = RunOnFreshStack(
        [&] {
          try {
            result.emplace(fn());
          } catch (...) {
            thrown = std::current_exception();
          }
        },
        kFreshStackBytes);
    if (thrown) std::rethrow_exception(thrown);
    if (!ran) return no_thread();
    return std::move(*result);
  }
}

/// fn(), run here while kReserve bytes of stack are left, else as OnFreshStack.
template <typename F, typename G>
[[gnu::always_inline]] inline std::invoke_result_t<F&> OnStack(F&& fn, G&& no_thread) {
  if (!Short()) [[likely]]
    return fn();
  return OnFreshStack(fn, no_thread);
}

}  // namespace platform::stack

#pragma once
// Deep recursion: a walk over a value nested thousands of levels deep can continue on a fresh
// stack of the same thread (the caller's frames wait on theirs), so that no one stack has to hold
// every level.
//
// A walk asks at each level whether the stack it runs on is running short (Short: one compare of
// the frame address with the stack's end, which each thread finds once and each fresh stack sets
// while it runs) and moves to a fresh stack only then (OnStack). The levels a stack holds so
// follow from the stack the walk was called on and the frames of the build that runs it, not from
// a count fixed in advance: the same walk holds on a worker thread of 1 MiB, on the main thread of
// 8 MiB and in a build whose sanitizers make every frame several times larger.
//
// A move is a switch of stacks on the calling thread, not a thread started and joined: the fresh
// stacks of a thread are mapped once, one for each walk that runs on one at a time, and kept for
// its later moves, so a document with many siblings at the depth of a move pays a switch for each.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::stack {

/// Stack a walk leaves free below a level before it goes on elsewhere: room for one level of any
/// walk here and the library calls below it, with sanitizer-sized frames, several times over.
inline constexpr std::size_t kReserve = std::size_t{256} << 10;

/// The size of the fresh stack a walk continues on.
inline constexpr std::size_t kFreshStackBytes = std::size_t{16} << 20;

/// Runs fn on this thread on a stack of stack_bytes of its own (below it a guard page) and returns
/// when fn does; false (fn not run) when no such stack can be had. An exception fn throws there
/// is thrown here. Thread-locals are this thread's; Short and Left there measure the fresh stack.
bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes);

/// Runs fn on a new thread with stack_bytes of stack left for it (the thread's stack is larger by
/// what the thread's start takes of it) and waits for it; false (fn not run) when no thread can be
/// started. For tests that want a walk to start on a small stack.
bool RunOnThread(const std::function<void()>& fn, std::size_t stack_bytes);

/// How a walk is moved to a fresh stack: run fn there and wait, or give false without running it.
using FreshStackRunner = bool (*)(const std::function<void()>& fn);
/// Replaces the runner of RunOnFreshStack (nullptr: the stack-switching one) and gives the one
/// before (nullptr when it was the stack-switching one); for tests.
FreshStackRunner SetFreshStackRunner(FreshStackRunner runner);

/// Under the thread sanitizer, which keeps the whole call stack of each allocation (so that every
/// allocation of a walk thousands of levels deep on one stack costs as much as its depth, in time
/// and in memory kept), the most a walk uses of one stack before Short says it runs short: a deep
/// walk then moves on every so many levels, and the sanitizer follows each fresh stack's calls
/// apart from its caller's.
inline constexpr std::size_t kSanitizedStackSpan = std::size_t{1} << 20;

namespace detail {
/// The lowest address a frame may use on the stack this thread runs on; 0 until StackLow found
/// the thread's own.
extern constinit thread_local std::uintptr_t stack_low;
#if defined(__SANITIZE_THREAD__)
/// Below this address the stack counts as short under the thread sanitizer (kSanitizedStackSpan
/// below the top, as far as known).
extern constinit thread_local std::uintptr_t stack_span_low;
#endif
std::uintptr_t StackLow();
}  // namespace detail

/// Bytes of the current stack below the caller's frame.
std::size_t Left();

/// Whether less than `reserve` bytes of the current stack are left below the caller's frame.
[[gnu::always_inline]] inline bool Short(std::size_t reserve = kReserve) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t low = detail::stack_low;
  if (low == 0) [[unlikely]]
    low = detail::StackLow();
#if defined(__SANITIZE_THREAD__)
  if (here < detail::stack_span_low) return true;
#endif
  return here < low + reserve;
}

/// fn() on a fresh stack of kFreshStackBytes (the caller waits); no_stack() in its place when no
/// fresh stack can be had. Out of line, so that a walk that calls it at the top of a level
/// (`if (Short()) return OnFreshStack(...)`) keeps its frames as they were.
/// An exception fn throws there is thrown here.
template <typename F, typename G>
[[gnu::noinline]] std::invoke_result_t<F&> OnFreshStack(F&& fn, G&& no_stack) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (!RunOnFreshStack([&] { fn(); }, kFreshStackBytes)) no_stack();
  } else {
    std::optional<R> result;
    if (!RunOnFreshStack([&] { result.emplace(fn()); }, kFreshStackBytes)) return no_stack();
    return std::move(*result);
  }
}

/// fn(), run here while kReserve bytes of stack are left, else as OnFreshStack.
template <typename F, typename G>
[[gnu::always_inline]] inline std::invoke_result_t<F&> OnStack(F&& fn, G&& no_stack) {
  if (!Short()) [[likely]]
    return fn();
  return OnFreshStack(fn, no_stack);
}

}  // namespace platform::stack

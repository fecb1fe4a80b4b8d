#include "platform/stack/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define OZV_STACK_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define OZV_STACK_TSAN 1
#endif

namespace platform::stack {
namespace {

std::atomic<FreshStackRunner> fresh_stack_runner{nullptr};

// Where a thread whose stack cannot be told is taken to end, below its first frame that asks: a
// walk then moves to fresh stacks early rather than late.
constexpr std::uintptr_t kUnknownStackAssumed = std::uintptr_t{512} << 10;

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// A stack of its own for walks, and the loop that runs them on it: the loop waits on the stack
// between calls, so a call is one switch there and one back. The sanitizers that follow the
// frames of a stack are told of each switch: the address sanitizer (fake frames, the stack's
// bounds) and the thread sanitizer (a fiber of its own for the stack, synchronised with the
// thread at each switch, so that the walk sees what its caller did and the other way round).
struct FreshStack {
  void* base = nullptr;  // the mapping; its lowest page is a guard
  std::size_t len = 0;
  char* low = nullptr;  // the lowest byte a frame may use
  std::size_t size = 0;
  ucontext_t context{};         // where the loop waits for the next call
  ucontext_t* back = nullptr;   // where the call in progress resumes its caller
  const std::function<void()>* fn = nullptr;
  std::exception_ptr thrown;
#if OZV_STACK_ASAN
  void* fake_frames = nullptr;  // the loop's, while it waits
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
#if OZV_STACK_TSAN
  void* fiber = nullptr;
  void* caller_fiber = nullptr;
#endif

  FreshStack() = default;
  FreshStack(const FreshStack&) = delete;
  FreshStack& operator=(const FreshStack&) = delete;
  ~FreshStack() {
#if OZV_STACK_TSAN
    if (fiber) __tsan_destroy_fiber(fiber);
#endif
    if (base) {
#if OZV_STACK_ASAN
      // The loop's frame is left as it waits; the next mapping here starts clean.
      __asan_unpoison_memory_region(base, len);
#endif
      ::munmap(base, len);
    }
  }
};

// The stack that a fresh stack's loop starts with; read first thing there.
thread_local FreshStack* starting = nullptr;

[[noreturn]] void Loop() {
  FreshStack* const s = starting;
  for (;;) {
#if OZV_STACK_ASAN
    __sanitizer_finish_switch_fiber(s->fake_frames, &s->caller_bottom, &s->caller_size);
#endif
    try {
      (*s->fn)();
    } catch (...) {
      s->thrown = std::current_exception();
    }
#if OZV_STACK_ASAN
    __sanitizer_start_switch_fiber(&s->fake_frames, s->caller_bottom, s->caller_size);
#endif
#if OZV_STACK_TSAN
    __tsan_switch_to_fiber(s->caller_fiber, 0);
#endif
    ::swapcontext(&s->context, s->back);
  }
}

// A mapped stack of at least bytes with its loop ready to start; null when none can be had.
std::unique_ptr<FreshStack> Make(std::size_t bytes) {
  const std::size_t page = PageSize();
  if (bytes > SIZE_MAX - 2 * page) return nullptr;
  auto s = std::make_unique<FreshStack>();
  const std::size_t len = (bytes + page - 1) / page * page + page;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) return nullptr;
  s->base = p;
  s->len = len;
  if (::mprotect(p, page, PROT_NONE) != 0 || ::getcontext(&s->context) != 0) return nullptr;
  s->low = static_cast<char*>(p) + page;
  s->size = len - page;
  s->context.uc_stack.ss_sp = s->low;
  s->context.uc_stack.ss_size = s->size;
  s->context.uc_link = nullptr;
  ::makecontext(&s->context, &Loop, 0);
#if OZV_STACK_TSAN
  s->fiber = __tsan_create_fiber(0);
#endif
  return s;
}

// The fresh stacks of this thread by how many walks run on fresh stacks at once, kept once
// mapped: a walk that moves to a fresh stack for every one of many siblings maps none again.
struct Stacks {
  std::vector<std::unique_ptr<FreshStack>> by_nesting;
  std::size_t in_use = 0;

  ~Stacks() {
    // A thread that ends on a fresh stack (exit called by a walk) keeps the ones it is on.
    for (std::size_t i = 0; i < in_use && i < by_nesting.size(); ++i) static_cast<void>(by_nesting[i].release());
  }

  /// The stack for the next nesting with room for bytes; null when none can be had.
  FreshStack* Take(std::size_t bytes) {
    if (in_use == by_nesting.size()) by_nesting.emplace_back();
    std::unique_ptr<FreshStack>& s = by_nesting[in_use];
    if (!s || s->size < bytes) {
      s.reset();
      s = Make(bytes);
      if (!s) return nullptr;
    }
    ++in_use;
    return s.get();
  }
};

thread_local Stacks stacks;

void* RunThreadCall(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

// Starts entry(arg) on a thread whose stack is exactly stack_bytes (rounded up to pages; below it
// a guard page) and waits for it. The stack is mapped here rather than by the C library, which
// would hand out a kept stack of up to several times the size asked for.
bool StartAndJoin(void* (*entry)(void*), void* arg, std::size_t stack_bytes) {
  const std::size_t page = PageSize();
  if (stack_bytes > SIZE_MAX - 2 * page) return false;
  const std::size_t size = (stack_bytes + page - 1) / page * page;
  void* const base = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (::mprotect(base, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstack(&attr, static_cast<char*>(base) + page, size) == 0 &&
              pthread_create(&thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) pthread_join(thread, nullptr);
#if OZV_STACK_ASAN
  __asan_unpoison_memory_region(static_cast<char*>(base) + page, size);
#endif
  ::munmap(base, size + page);
  return started;
}

void* MeasureStartOverhead(void* arg) {
  std::uintptr_t low = 0;
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low != 0 && here > low && here - low < size) *static_cast<std::size_t*>(arg) = low + size - here;
  return nullptr;
}

// What a new thread's stack has taken before its function runs: the C library keeps a thread's
// static thread-locals at the top of its stack, and the thread sanitizer's state for the thread
// is one of them (several hundred KiB).
std::size_t ThreadStartOverhead() {
  static const std::size_t overhead = [] {
    std::size_t got = 0;
    StartAndJoin(&MeasureStartOverhead, &got, std::size_t{4} << 20);
    // Whole pages, so that a thread never has more left than it asked for.
    return got / PageSize() * PageSize();
  }();
  return overhead;
}

}  // namespace

namespace detail {

constinit thread_local std::uintptr_t stack_low = 0;
#if OZV_STACK_TSAN
constinit thread_local std::uintptr_t stack_span_low = 0;
#endif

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
#if OZV_STACK_TSAN
  // The thread's first frame that asks stands for the top.
  stack_span_low = here - low > kSanitizedStackSpan ? here - kSanitizedStackSpan : low;
#endif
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
  if (const FreshStackRunner r = fresh_stack_runner.load()) {
    std::exception_ptr thrown;
    const bool ran = r([&] {
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    if (thrown) std::rethrow_exception(thrown);
    return ran;
  }
  FreshStack* const s = stacks.Take(stack_bytes);
  if (!s) return false;
  ucontext_t back;
  s->fn = &fn;
  s->back = &back;
  starting = s;
  // Short and Left measure the fresh stack while the walk is on it.
  const std::uintptr_t low = detail::stack_low;
  detail::stack_low = reinterpret_cast<std::uintptr_t>(s->low);
#if OZV_STACK_TSAN
  const std::uintptr_t span_low = detail::stack_span_low;
  detail::stack_span_low = detail::stack_low + (s->size > kSanitizedStackSpan ? s->size - kSanitizedStackSpan : 0);
#endif
#if OZV_STACK_ASAN
  void* fake_frames = nullptr;
  __sanitizer_start_switch_fiber(&fake_frames, s->low, s->size);
#endif
#if OZV_STACK_TSAN
  s->caller_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(s->fiber, 0);
#endif
  // Fails only for contexts that are not there; both are.
  if (::swapcontext(&back, &s->context) != 0) std::abort();
#if OZV_STACK_ASAN
  __sanitizer_finish_switch_fiber(fake_frames, nullptr, nullptr);
#endif
  detail::stack_low = low;
#if OZV_STACK_TSAN
  detail::stack_span_low = span_low;
#endif
  --stacks.in_use;
  if (s->thrown) std::rethrow_exception(std::exchange(s->thrown, nullptr));
  return true;
}

bool RunOnThread(const std::function<void()>& fn, std::size_t stack_bytes) {
  const std::size_t overhead = ThreadStartOverhead();
  if (stack_bytes > SIZE_MAX - overhead) return false;
  return StartAndJoin(&RunThreadCall, const_cast<std::function<void()>*>(&fn), stack_bytes + overhead);
}

}  // namespace platform::stack

#include "platform/rtype/stack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform::rtype {
namespace {

std::atomic<FreshStackRunner> fresh_stack_runner{nullptr};

// A stack of its own for a walk: a mapping whose lowest page is a guard.
struct FreshStack {
  void* base = nullptr;
  std::size_t len = 0;
};

// The stacks of this thread by how many walks run on fresh stacks at once, kept once mapped: a
// walk that moves to a fresh stack for every one of many siblings maps none again, and each move
// is a switch of stacks on this thread, not a thread started and joined.
struct Stacks {
  std::vector<FreshStack> by_nesting;
  std::size_t in_use = 0;
  ~Stacks() {
    for (const FreshStack& s : by_nesting)
      if (s.base) ::munmap(s.base, s.len);
  }
  /// The stack for the next nesting with room for bytes; null when none can be mapped.
  FreshStack* Take(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t len = (bytes + page - 1) / page * page + page;
    if (in_use == by_nesting.size()) by_nesting.emplace_back();
    FreshStack& s = by_nesting[in_use];
    if (s.len < len) {
      if (s.base) ::munmap(s.base, s.len);
      s = FreshStack{};
      void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      if (::mprotect(p, page, PROT_NONE) != 0) {
        ::munmap(p, len);
        return nullptr;
      }
      s = FreshStack{p, len};
    }
    ++in_use;
    return &s;
  }
};

thread_local Stacks stacks;

// One walk on a fresh stack: what it runs, and where each side resumes.
struct Call {
  const std::function<void()>* fn = nullptr;
  ucontext_t caller{}, callee{};
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};

// The call that the next fresh stack starts with; read first thing there.
thread_local Call* starting = nullptr;

void Start() {
  Call* c = starting;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &c->caller_bottom, &c->caller_size);
#endif
  (*c->fn)();
#if defined(__SANITIZE_ADDRESS__)
  // The stack ends here: no fake frames of it to keep.
  __sanitizer_start_switch_fiber(nullptr, c->caller_bottom, c->caller_size);
#endif
  // Returning resumes the caller through uc_link.
}

}  // namespace

FreshStackRunner SetFreshStackRunner(FreshStackRunner r) { return fresh_stack_runner.exchange(r); }

bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes) {
  if (const FreshStackRunner r = fresh_stack_runner.load()) return r(fn);
  FreshStack* s = stacks.Take(stack_bytes);
  if (!s) return false;
  Call call;
  call.fn = &fn;
  if (::getcontext(&call.callee) != 0) {
    --stacks.in_use;
    return false;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  call.callee.uc_stack.ss_sp = static_cast<char*>(s->base) + page;
  call.callee.uc_stack.ss_size = s->len - page;
  call.callee.uc_link = &call.caller;
  ::makecontext(&call.callee, &Start, 0);
  starting = &call;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&call.fake_stack, call.callee.uc_stack.ss_sp, call.callee.uc_stack.ss_size);
#endif
  const bool switched = ::swapcontext(&call.caller, &call.callee) == 0;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(call.fake_stack, nullptr, nullptr);
#endif
  --stacks.in_use;
  return switched;
}

}  // namespace platform::rtype

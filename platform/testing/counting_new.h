#pragma once
// Replaces the global operator new with one that counts its calls, so a test or benchmark can show
// how many allocations a piece of code makes. Include it in exactly one source file of a program:
// it defines the replacement operators, which may exist once per program.

#include <atomic>
#include <cstdlib>
#include <new>

namespace platform::testing {
/// Calls of operator new so far in this program.
inline std::atomic<long> allocations{0};
/// Calls of operator new so far on the calling thread.
inline thread_local long thread_allocations = 0;
}  // namespace platform::testing

// The replacement pairs malloc with free; the compiler cannot see that through the inlined standard
// operators at the call sites, so the warning stays off for the rest of the including file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  platform::testing::allocations.fetch_add(1, std::memory_order_relaxed);
  ++platform::testing::thread_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

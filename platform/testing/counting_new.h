#pragma once
// Replaces the global operator new with one that counts its calls and the bytes it hands out, so a
// test or benchmark can show how many allocations a piece of code makes and how much memory it
// holds at most. Include it in exactly one source file of a program: it defines the replacement
// operators, which may exist once per program.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace platform::testing {
/// Calls of operator new so far in this program.
inline std::atomic<long> allocations{0};
/// Bytes of the blocks operator new handed out and not yet freed.
inline std::atomic<long> bytes_in_use{0};
/// The most bytes_in_use reached since the last ResetPeakBytes.
inline std::atomic<long> peak_bytes{0};
/// Starts a new peak from what is in use now.
inline void ResetPeakBytes() { peak_bytes.store(bytes_in_use.load()); }
}  // namespace platform::testing

// The replacement pairs malloc with free; the compiler cannot see that through the inlined standard
// operators at the call sites, so the warning stays off for the rest of the including file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  platform::testing::allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const long now =
      platform::testing::bytes_in_use.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<long>(malloc_usable_size(p));
  long peak = platform::testing::peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !platform::testing::peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p)
    platform::testing::bytes_in_use.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

// Deep copies and comparisons that throw partway (an allocation failing): this thread's
// set-aside work is put back, and later calls on the thread are right. The program replaces
// operator new with one that can be told to fail, so it is a test binary of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/rtype/value.h"

namespace {
// Allocations this thread may still make before one fails; negative: never fails.
thread_local long allocations_left = -1;
}  // namespace

// The replacement pairs malloc with free, which the compiler cannot see through the inlined
// standard operators at the call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  const std::size_t al = static_cast<std::size_t>(a);
  const std::size_t rounded = n == 0 ? al : (n + al - 1) / al * al;
  if (void* p = std::aligned_alloc(al, rounded)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace platform::rtype {
namespace {

// levels of an any-value holding a list holding the next level, a text at the bottom.
AnyData Deep(int levels, const std::string& leaf) {
  const Type list = SliceOf(EmptyInterface());
  AnyData value{String(), New(String())};
  *static_cast<std::string*>(value.p) = leaf;
  for (int i = 0; i < levels; ++i) {
    auto* s = static_cast<SliceData*>(New(list));
    SliceResize(EmptyInterface(), *s, 1);
    *static_cast<AnyData*>(SliceAt(EmptyInterface(), *s, 0)) = value;
    value = AnyData{list, s};
  }
  return value;
}

void ExpectNothingSetAside() {
  const SetAsideWork w = SetAsideWorkOfThisThread();
  EXPECT_EQ(w.copy_depth, 0);
  EXPECT_EQ(w.pending_copies, 0u);
  EXPECT_EQ(w.compare_depth, 0);
  EXPECT_EQ(w.pending_compares, 0u);
}

TEST(AllocFailureTest, AFailedDeepCopyLeavesNothingBehind) {
  // Fail at several points of the walk: before, at and past the depth where copies are set aside.
  for (long fail_at : {1L, 40L, 70L, 150L, 300L}) {
    std::thread([&] {
      AnyData value = Deep(200, "leaf");
      AnyData* copy = static_cast<AnyData*>(std::malloc(sizeof(AnyData)));
      allocations_left = fail_at;
      EXPECT_THROW(CopyConstruct(EmptyInterface(), copy, &value), std::bad_alloc) << fail_at;
      allocations_left = -1;
      std::free(copy);  // the unfinished copy is lost, not destroyed
      ExpectNothingSetAside();

      AnyData again{};
      CopyConstruct(EmptyInterface(), &again, &value);
      EXPECT_TRUE(Equal(EmptyInterface(), &again, &value));
      ExpectNothingSetAside();
      Destroy(EmptyInterface(), &again);
      Destroy(EmptyInterface(), &value);
    }).join();
  }
}

TEST(AllocFailureTest, AFailedDeepComparisonLeavesNothingBehind) {
  std::thread([] {
    AnyData a = Deep(200, "leaf"), b = Deep(200, "leaf"), c = Deep(200, "other");
    // A fresh thread's list of set-aside comparisons has no room yet: its first growth fails.
    allocations_left = 0;
    EXPECT_THROW(Equal(EmptyInterface(), &a, &b), std::bad_alloc);
    allocations_left = -1;
    ExpectNothingSetAside();
    EXPECT_TRUE(Equal(EmptyInterface(), &a, &b));
    EXPECT_FALSE(Equal(EmptyInterface(), &a, &c));
    ExpectNothingSetAside();
    for (AnyData* d : {&a, &b, &c}) Destroy(EmptyInterface(), d);
  }).join();
}

}  // namespace
}  // namespace platform::rtype

#include <gtest/gtest.h>
#include <math.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The written functions' binding, called directly for its failures.
extern "C" void* ozv_dynlib_bind(void** slot, const char* names);
// Written with a fallback of -7, from a library no search finds.
extern "C" long ozv_dynlib_absent_answer(long a, double b);

namespace {

bool Mapped(const std::string& soname) {
  std::ifstream in("/proc/self/maps");
  std::string maps{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return maps.find("/" + soname) != std::string::npos;
}

std::string Printed() {
  char buf[256];
  // More integer and vector arguments than go in registers: the rest are on the stack, and rax
  // says how many vector registers a variadic call uses.
  int n = std::snprintf(buf, sizeof buf, "%d %d %d %d %d %d %d|%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f|%s", 1,
                        2, 3, 4, 5, 6, 7, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, "end");
  return n < 0 ? "" : std::string(buf, n);
}

// A function reached through its written definition gets every argument as the caller passed
// it, on its first call (which binds it) as on later ones.
TEST(Dynlib, ArgumentsReachTheFunctionUntouched) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Bytef abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc32(0, abc, 3), 0x352441c2u);
    EXPECT_EQ(std::string(zlibVersion()).substr(0, 2), "1.");
    EXPECT_EQ(ldexp(0.75, 3), 6.0);  // a vector and an integer argument
    EXPECT_EQ(pow(2.0, 10.0), 1024.0);
    EXPECT_EQ(Printed(), "1 2 3 4 5 6 7|0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5|end");
  }
}

// A library is opened by the first call of one of its functions, not before; threads racing
// that first call all get the function.
TEST(Dynlib, LibraryOpensOnTheFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (Mapped("libz.so.1")) std::_Exit(2);
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&] {
            const Bytef abc[] = {'a', 'b', 'c'};
            if (crc32(0, abc, 3) != 0x352441c2u) ++wrong;
          });
        for (auto& t : threads) t.join();
        std::_Exit(wrong ? 3 : Mapped("libz.so.1") ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A missing library or function stops the process with a message naming it.
TEST(Dynlib, MissingLibraryOrFunctionStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* slot = nullptr;
  EXPECT_DEATH(ozv_dynlib_bind(&slot, "f\0libozv-no-such.so.9\0"),
               "fatal: libozv-no-such.so.9 is not available: libozv-no-such.so.9: cannot open");
  EXPECT_DEATH(ozv_dynlib_bind(&slot, "ozv_no_such_function\0libz.so.1\0"),
               "fatal: libz.so.1 is not available: it has no function ozv_no_such_function");
  EXPECT_EQ(slot, nullptr);
}

long Fallback() { return -9; }

// A function with a fallback returns it, instead of stopping the process, when its library
// cannot be opened or lacks it; its slot stays empty, so every call tries again.
TEST(Dynlib, FallbackStandsInForAMissingLibraryOrFunction) {
  for (int round = 0; round < 2; ++round) EXPECT_EQ(ozv_dynlib_absent_answer(40, 2.0), -7) << round;
  for (const char* names : {"f\0libozv-no-such.so.9", "ozv_no_such_function\0libz.so.1"}) {
    SCOPED_TRACE(names);
    // The names, then 1 and the fallback's offset from the offset's own place.
    static char blob[64];
    size_t n = std::strlen(names) + 1;
    n += std::strlen(names + n) + 1;
    std::memcpy(blob, names, n);
    blob[n] = 1;
    auto offset = static_cast<int32_t>(reinterpret_cast<intptr_t>(&Fallback) -
                                       reinterpret_cast<intptr_t>(blob + n + 1));
    std::memcpy(blob + n + 1, &offset, sizeof offset);
    void* slot = nullptr;
    EXPECT_EQ(ozv_dynlib_bind(&slot, blob), reinterpret_cast<void*>(&Fallback));
    EXPECT_EQ(slot, nullptr);
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <math.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The written functions' binding, called directly for its failures.
extern "C" void* ozv_dynlib_bind(void** slot, const char* names);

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
  EXPECT_DEATH(ozv_dynlib_bind(&slot, "f\0libozv-no-such.so.9"),
               "fatal: libozv-no-such.so.9 is not available: libozv-no-such.so.9: cannot open");
  EXPECT_DEATH(ozv_dynlib_bind(&slot, "ozv_no_such_function\0libz.so.1"),
               "fatal: libz.so.1 is not available: it has no function ozv_no_such_function");
  EXPECT_EQ(slot, nullptr);
}

}  // namespace

// The math functions opened on first use (math_functions.txt) give the library's results, errno
// and rounding mode included.

#include <gtest/gtest.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

// Through a volatile pointer, so the compiler neither folds the call nor turns it into an
// instruction: the written function runs.
template <typename F>
F* Opaque(F* f) {
  F* volatile p = f;
  return p;
}

// The first calls of a function race to bind it; every caller gets the library's answer.
TEST(LazyMath, FirstCallsFromManyThreadsAgree) {
  std::vector<double> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = Opaque(::cosh)(static_cast<double>(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    double x = static_cast<double>(i), want = (std::exp(x) + std::exp(-x)) / 2;
    EXPECT_NEAR(got[i], want, want * 1e-14) << i;
  }
}

TEST(LazyMath, OneArgumentFunctions) {
  constexpr double pi = std::numbers::pi;
  struct Case {
    const char* name;
    double (*fn)(double);
    double x, want;
  } cases[] = {
      {"acos", ::acos, -1, pi},         {"acosh", ::acosh, 1, 0},
      {"asin", ::asin, 1, pi / 2},      {"asinh", ::asinh, 0, 0},
      {"atan", ::atan, 1, pi / 4},      {"atanh", ::atanh, 0, 0},
      {"cos", ::cos, pi, -1},           {"cosh", ::cosh, 0, 1},
      {"exp", ::exp, 1, std::numbers::e}, {"log", ::log, std::numbers::e, 1},
      {"sin", ::sin, pi / 2, 1},        {"sinh", ::sinh, 0, 0},
      {"sqrt", ::sqrt, 2, std::numbers::sqrt2}, {"tan", ::tan, pi / 4, 1},
      {"tanh", ::tanh, 0, 0},           {"trunc", ::trunc, -2.75, -2},
  };
  for (const auto& c : cases) EXPECT_NEAR(Opaque(c.fn)(c.x), c.want, 1e-15) << c.name;
}

TEST(LazyMath, TwoArgumentFunctions) {
  EXPECT_NEAR(Opaque(::atan2)(1, -1), 3 * std::numbers::pi / 4, 1e-15);
  EXPECT_EQ(Opaque(::fmod)(7.5, 2), 1.5);
  EXPECT_EQ(Opaque(::pow)(2, 10), 1024);
}

TEST(LazyMath, ErrorsReachErrno) {
  errno = 0;
  EXPECT_TRUE(std::isnan(Opaque(::sqrt)(-1)));
  EXPECT_EQ(errno, EDOM);
  errno = 0;
  EXPECT_TRUE(std::isinf(Opaque(::log)(0)));
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_TRUE(std::isinf(Opaque(::pow)(10, 400)));
  EXPECT_EQ(errno, ERANGE);
}

TEST(LazyMath, RoundingMode) {
  ASSERT_EQ(Opaque(::fesetround)(FE_UPWARD), 0);
  EXPECT_EQ(Opaque(::fegetround)(), FE_UPWARD);
  ASSERT_EQ(Opaque(::fesetround)(FE_TONEAREST), 0);
  EXPECT_EQ(Opaque(::fegetround)(), FE_TONEAREST);
}

}  // namespace

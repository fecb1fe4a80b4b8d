// The C math library, loaded when a math function is first called.
//
// Every start of the executable would otherwise map libm and relocate it, though only SQLite's
// SQL math functions and a few number conversions of the bake and the cluster client ever call
// into it. The functions the executable uses are defined here instead: the first call opens
// "libm.so.6" and every call goes to the library's own function (errno included).
//
// These functions have no way to report that the library is missing (it ships with the C library
// itself); a process that cannot open it stops with a message saying so.

#include <dlfcn.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void* Libm() {
  // Local binding: the library's own calls never come back to the definitions below.
  static void* handle = [] {
    void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      std::fprintf(stderr, "fatal: the math library is not available: %s\n", e ? e : "libm.so.6");
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename F>
F* BindMath(const char* name) {
  void* fn = dlsym(Libm(), name);
  if (!fn) {
    std::fprintf(stderr, "fatal: the math library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F*>(fn);
}

}  // namespace

#define OZV_MATH_FORWARD1(name)                                   \
  double name(double x) noexcept {                                \
    static auto* fn = BindMath<double(double)>(#name);            \
    return fn(x);                                                 \
  }
#define OZV_MATH_FORWARD2(name)                                   \
  double name(double x, double y) noexcept {                      \
    static auto* fn = BindMath<double(double, double)>(#name);    \
    return fn(x, y);                                              \
  }

extern "C" {

OZV_MATH_FORWARD1(acos)
OZV_MATH_FORWARD1(acosh)
OZV_MATH_FORWARD1(asin)
OZV_MATH_FORWARD1(asinh)
OZV_MATH_FORWARD1(atan)
OZV_MATH_FORWARD2(atan2)
OZV_MATH_FORWARD1(atanh)
OZV_MATH_FORWARD1(cos)
OZV_MATH_FORWARD1(cosh)
OZV_MATH_FORWARD1(exp)
OZV_MATH_FORWARD2(fmod)
OZV_MATH_FORWARD1(log)
OZV_MATH_FORWARD2(pow)
OZV_MATH_FORWARD1(sin)
OZV_MATH_FORWARD1(sinh)
OZV_MATH_FORWARD1(sqrt)
OZV_MATH_FORWARD1(tan)
OZV_MATH_FORWARD1(tanh)
OZV_MATH_FORWARD1(trunc)

// The C++ runtime's floating-point text conversion reads and sets the rounding mode.
int fegetround() noexcept {
  static auto* fn = BindMath<int()>("fegetround");
  return fn();
}
int fesetround(int mode) noexcept {
  static auto* fn = BindMath<int(int)>("fesetround");
  return fn(mode);
}

}  // extern "C"

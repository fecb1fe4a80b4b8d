// The C math library, loaded when a math function is first called.
//
// Every start of the executable would otherwise map libm and relocate it, though only a few
// number conversions of the bake and the cluster client ever call into it. The functions the
// executable uses are defined here instead: the first call opens "libm.so.6" and every call goes
// to the library's own function (errno included).

#include <cfenv>
#include <cmath>

#include "lazy_library.h"

namespace {

void* Libm() {
  static void* handle = lazylib::Open("libm.so.6", "the math library");
  return handle;
}

}  // namespace

// Spelled out rather than taken with decltype: the C++ headers may overload the C names.
#define OZV_MATH_FORWARD(name, type, params, args)                                        \
  type name params noexcept {                                                             \
    static auto* fn = lazylib::Bind<type params>(Libm(), "the math library", #name);      \
    return fn args;                                                                       \
  }
#define OZV_MATH_FORWARD1(name) OZV_MATH_FORWARD(name, double, (double x), (x))
#define OZV_MATH_FORWARD2(name) OZV_MATH_FORWARD(name, double, (double x, double y), (x, y))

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
OZV_MATH_FORWARD(fegetround, int, (), ())
OZV_MATH_FORWARD(fesetround, int, (int mode), (mode))

}  // extern "C"

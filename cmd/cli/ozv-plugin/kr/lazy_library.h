#pragma once
// A shared library opened on the first call of one of its functions. The executable defines the
// library's functions itself (lazy_math.cpp, lazy_sqlite.cpp): each definition binds the library's
// own function on its first call and forwards every call to it.
//
// Those functions have no way to report that the library is missing; a process that cannot open
// it stops with a message saying so.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace lazylib {

// Opens `soname` with local binding: the library's own calls never come back to the forwarding
// definitions of the executable. `what` names the library in the message.
inline void* Open(const char* soname, const char* what) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    std::fprintf(stderr, "fatal: %s is not available: %s\n", what, e ? e : soname);
    std::abort();
  }
  return h;
}

// The library's definition of `name`, typed as F.
template <typename F>
F* Bind(void* lib, const char* what, const char* name) {
  void* fn = dlsym(lib, name);
  if (!fn) {
    std::fprintf(stderr, "fatal: %s has no %s\n", what, name);
    std::abort();
  }
  return reinterpret_cast<F*>(fn);
}

}  // namespace lazylib

/*
 * Prints a panic line to standard error, flushes it and aborts, so Raise never returns.
 */
#include "platform/rtype/raise.h"

#include <cstdio>
#include <cstdlib>

namespace platform::rtype {

void Raise(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::rtype

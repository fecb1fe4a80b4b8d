#pragma once
// Bounds that hold only without sanitizers: a test checks its bound on wall time, peak memory or
// the libraries mapped at start-up only when BoundHolds says so, and a sanitized build, which
// takes memory and time of its own and maps its runtime into every process, says on standard
// error which bound it leaves unchecked.

#include <cstdio>
#include <string_view>

#include "platform/testing/sanitizer.h"

namespace platform::testing {

/// Whether the bound named (say "peak memory") can hold in this build; false in a sanitized
/// build, which then notes that the bound goes unchecked.
inline bool BoundHolds(std::string_view bound) {
  if constexpr (!kSanitizedBuild) return true;
  std::fprintf(stderr, "note: %.*s not checked: sanitizers change it\n", static_cast<int>(bound.size()),
               bound.data());
  return false;
}

}  // namespace platform::testing

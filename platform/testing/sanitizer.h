#pragma once

namespace platform::testing {

/// True in a build with sanitizers (OZV_SANITIZE, OZV_SANITIZE_THREAD): bounds on wall time, peak
/// memory and the libraries mapped at start-up do not hold there, and tests skip those checks.
#ifdef OZV_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace platform::testing

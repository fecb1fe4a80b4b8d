#pragma once
// The package's one pseudo-random source, shared by every thread of the process.

#include <cstdint>

namespace stratolink::object {

/// A uniformly drawn number from 0 to 2^31 - 1. The source is seeded from the system's entropy at
/// its first use; any thread may draw at any time.
std::int32_t RandomInt31();

}  // namespace stratolink::object

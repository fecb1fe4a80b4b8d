#pragma once
// Go's duration text.

#include <chrono>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gocompat {

/// Go's time.ParseDuration: signed sequences of decimal numbers with units ns, us (µs, μs),
/// ms, s, m, h, such as "1h30m" or "-1.5s"; errors carry Go's texts.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform::gocompat

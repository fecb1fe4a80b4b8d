#pragma once
// The meta API's duration: written as Go's duration text ("10m0s").

#include <chrono>
#include <string_view>

#include "pkg/api/runtime/codec.h"

namespace pkg::api::meta::v1 {

struct Duration {
  std::chrono::nanoseconds duration{0};
  bool operator==(const Duration&) const = default;
};

/// Go's time.ParseDuration: signed sequences of decimal numbers with units ns, us (µs, μs),
/// ms, s, m, h, such as "1h30m" or "-1.5s"; errors carry Go's texts.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

namespace codec {
extern const runtime::FieldType kDuration;
}  // namespace codec

}  // namespace pkg::api::meta::v1

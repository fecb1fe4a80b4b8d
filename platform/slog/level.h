#pragma once
// Severity levels of the structured logger. A level is an integer; the named levels are spaced
// four apart so that levels in between can be expressed as offsets ("INFO+2", "DEBUG-1").

#include <compare>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::slog {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int v) : v_(v) {}

  constexpr int Int() const { return v_; }

  /// The level's name, with the offset from the nearest named level below it: "INFO",
  /// "INFO+2", "DEBUG-1" (below DEBUG), "ERROR+4".
  std::string String() const;

  constexpr Level operator+(int offset) const { return Level(v_ + offset); }
  constexpr Level operator-(int offset) const { return Level(v_ - offset); }
  constexpr auto operator<=>(const Level&) const = default;

 private:
  int v_ = 0;
};

inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarn{4};
inline constexpr Level LevelError{8};

/// Reads a level text: DEBUG, INFO, WARN or ERROR in any case, optionally followed by a signed
/// decimal offset ("info+2", "ERROR-1"). Errors read `slog: level string "<text>": <cause>`.
errors::Result<Level> ParseLevel(std::string_view text);

}  // namespace platform::slog

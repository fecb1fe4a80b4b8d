#pragma once
// Terminal styling of the front end: one decision per process whether standard output takes
// terminal codes, and the small text helpers of the help layout.

#include <cstddef>
#include <string>
#include <string_view>

namespace component {

/// True unless OZV_CLI_NO_COLOR or NO_COLOR is set to a non-empty value, TERM is "dumb" in any
/// case, or standard output is not a terminal. Read afresh on every call.
bool IsTTYEnabled();

/// The process-wide styler: made on first use, styling on exactly when IsTTYEnabled() was true.
class Aurora {
 public:
  explicit Aurora(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_; }
  std::string Bold(std::string_view s) const;
  std::string Underline(std::string_view s) const;

 private:
  bool enabled_;
};
const Aurora& NewAurora();

std::string Bold(std::string_view s);
std::string Underline(std::string_view s);
/// The text padded with blanks on the right to `width` (a longer text is unchanged).
std::string Rpad(std::string_view s, int width);
/// The number of terminal columns `s` takes: East Asian wide and full-width characters count
/// two, combining marks, zero-width and control characters none, everything else (an invalid
/// byte included) one.
size_t DisplayWidth(std::string_view s);
/// The text without trailing white space.
std::string TrimRightSpace(std::string_view s);
bool BeginsWith(std::string_view s, std::string_view prefix);

}  // namespace component

#pragma once
// A server's text that a terminal would act on and that no error may carry whole, for the rows
// of every reader that shows what a peer sent in an error.

#include <cstddef>
#include <string>

namespace platform::testing {

/// 200 kB of a server's text: a control sequence (CSI, which either protocol carries: XML has
/// no ESC), a newline, then letters.
inline const std::string kHugeServerText = "\u009b2J\n" + std::string(200'000, 'C');

/// How an error shows a text that starts with the first 256 bytes of kHugeServerText and holds
/// n bytes in all: quoted, those 256 bytes, and how many more there were.
inline std::string HugeShown(std::size_t n = kHugeServerText.size()) {
  return "\"\\u009b2J\\n" + std::string(251, 'C') + "\"... (" + std::to_string(n - 256) +
         " more bytes)";
}

/// 200 kB of a server's name that is printable (an XML name cannot hold a control character):
/// it is shown as it is, cut.
inline const std::string kHugeServerName = std::string(200'000, 'N');

/// How an error shows a text that starts with the first 256 bytes of kHugeServerName and holds
/// n bytes in all.
inline std::string HugeNameShown(std::size_t n = kHugeServerName.size()) {
  return std::string(256, 'N') + "... (" + std::to_string(n - 256) + " more bytes)";
}

}  // namespace platform::testing

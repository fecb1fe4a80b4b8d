#pragma once
// The signals a command catches to stop (INT, TERM, HUP) at their default action, as a command
// started from a terminal has them, whatever the test program inherited: a script's background
// job (`ctest … &`) starts with SIGINT ignored, which a bake keeps ignored and says so in a first
// record of its own.

#include <signal.h>

#include <cstddef>
#include <iterator>

namespace platform::testing {

/// Sets the three signals to their default action for as long as it lives, the process's own and
/// every child's it starts meanwhile; what the process had is back afterwards.
class DefaultStopSignals {
 public:
  DefaultStopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(kSignals[i], &dfl, &inherited_[i]);
    }
  }
  ~DefaultStopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &inherited_[i], nullptr);
  }
  DefaultStopSignals(const DefaultStopSignals&) = delete;
  DefaultStopSignals& operator=(const DefaultStopSignals&) = delete;

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

 private:
  struct sigaction inherited_[std::size(kSignals)] {};
};

}  // namespace platform::testing

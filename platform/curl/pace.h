#pragma once
// The least pace of a transfer, and the count of its bytes in consecutive windows that tells
// when it falls below it, on whichever clock the transfer keeps.

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::curl {

/// The least pace of a transfer: in each window it moves at least window × min_rate bytes, both
/// ways together, or it is ended. libcurl's own low-speed check judges the speed of the last few
/// seconds, so a server that sends a burst now and then keeps a transfer alive at a tiny average;
/// a whole window's count cannot be had that way.
struct Pace {
  std::chrono::milliseconds window{std::chrono::seconds(60)};
  std::int64_t min_rate = 1024;  ///< bytes a second

  /// The bytes each window must move.
  std::int64_t Quota() const;
};

/// A time-out as messages name it: "30s", "1.5s", "250ms".
std::string DurationText(std::chrono::milliseconds d);

/// Counts a transfer's bytes against its pace in consecutive windows, the first from Start on.
/// Times are points on the caller's clock (its time since some start), so that a transfer may
/// count only the time it waited for its peer.
class PaceWindow {
 public:
  explicit PaceWindow(Pace pace) : pace_(pace) {}

  /// The first window starts at `at`, with `moved` bytes moved so far.
  void Start(std::chrono::nanoseconds at, std::int64_t moved);
  /// Ends the current window without judging it: until the next Start nothing is counted.
  void Stop() { started_ = false; }
  bool Started() const { return started_; }
  /// Whether the transfer keeps its pace at `at`, when it has moved `moved` bytes in all: false
  /// once a window that ended moved less than its quota (Message then tells), else true, a new
  /// window started when one ended.
  bool Keep(std::chrono::nanoseconds at, std::int64_t moved);
  /// What is left of the current window at `at`.
  std::chrono::nanoseconds Left(std::chrono::nanoseconds at) const;
  /// "the transfer moved 12 bytes in 60s, less than 1024 bytes a second".
  std::string Message() const;

 private:
  Pace pace_;
  bool started_ = false;
  std::chrono::nanoseconds window_start_{0};
  std::int64_t window_base_ = 0;  ///< bytes moved when the window began
  std::int64_t short_by_ = 0;     ///< what the window that fell short moved
};

}  // namespace platform::curl

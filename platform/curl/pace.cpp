/*
 * Judges a transfer by the bytes it moves in back-to-back windows. Start notes a time and a
 * running total; Keep measures later totals against them and Quota, then opens the next window or
 * records the shortfall that Message words. The caller supplies both times and totals.
 */
#include "platform/curl/pace.h"

#include <fmt/format.h>

#include <limits>

namespace platform::curl {

std::int64_t Pace::Quota() const {
  const double quota =
      std::chrono::duration<double>(window).count() * static_cast<double>(min_rate);
  // A rate no transfer can keep asks for the most there is, not for a number past 64 bits.
  if (!(quota < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(quota);
}

std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Whole seconds go first, so 60000 gives "60s" and 0 gives "0s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000);
  return fmt::format("{}ms", ms);
}

void PaceWindow::Start(std::chrono::nanoseconds at, std::int64_t moved) {
  started_ = true;
  window_start_ = at;
  window_base_ = moved;
}

bool PaceWindow::Keep(std::chrono::nanoseconds at, std::int64_t moved) {
  if (!started_ || at - window_start_ < pace_.window) return true;
  // With the default quota of 61440 and a base of 1000, a total of 62439 fails and 62440 passes.
  if (moved - window_base_ < pace_.Quota()) {
    short_by_ = moved - window_base_;
    return false;
  }
  Start(at, moved);
  return true;
}

std::chrono::nanoseconds PaceWindow::Left(std::chrono::nanoseconds at) const {
  const auto left = window_start_ + std::chrono::nanoseconds(pace_.window) - at;
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

std::string PaceWindow::Message() const {
  return fmt::format("the transfer moved {} bytes in {}, less than {} bytes a second", short_by_,
                     DurationText(pace_.window), pace_.min_rate);
}

}  // namespace platform::curl

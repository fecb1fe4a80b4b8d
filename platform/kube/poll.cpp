#include "platform/kube/poll.h"

#include <algorithm>
#include <optional>

namespace platform::kube {

const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace {

errors::Status Poll(std::chrono::nanoseconds interval,
                    std::optional<std::chrono::nanoseconds> timeout, const Condition& condition,
                    Clock& clock) {
  const auto start = clock.Now();
  const bool limited = timeout.has_value();
  const auto deadline = start + timeout.value_or(std::chrono::nanoseconds::zero());

  auto done = condition();
  if (!done) return errors::Fail(done.error());
  if (*done) return {};
  if (limited && clock.Now() >= deadline) return errors::Fail(ErrDeadlineExceeded);
  if (interval <= std::chrono::nanoseconds::zero())
    return errors::Fail(errors::New("poll: non-positive interval"));

  auto tick = start + interval;
  for (;;) {
    if (limited && tick >= deadline) {
      clock.Sleep(deadline - clock.Now());
      return errors::Fail(ErrDeadlineExceeded);
    }
    clock.Sleep(tick - clock.Now());
    done = condition();
    if (!done) return errors::Fail(done.error());
    if (*done) return {};
    auto now = clock.Now();
    if (limited && now >= deadline) return errors::Fail(ErrDeadlineExceeded);
    // Like a ticker that holds one missed tick: after an overrun the next check runs at once.
    tick = std::max(tick + interval, now);
  }
}

}  // namespace

errors::Status PollImmediate(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                             const Condition& condition, Clock& clock) {
  if (timeout == std::chrono::nanoseconds::zero())
    return Poll(interval, std::nullopt, condition, clock);
  return Poll(interval, timeout, condition, clock);
}

errors::Status PollImmediateInfinite(std::chrono::nanoseconds interval, const Condition& condition,
                                     Clock& clock) {
  return Poll(interval, std::nullopt, condition, clock);
}

}  // namespace platform::kube

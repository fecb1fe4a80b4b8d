#include "platform/kube/poll.h"

#include <algorithm>
#include <optional>

#include "platform/kube/request_deadline.h"

namespace platform::kube {

const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace {

errors::Status Poll(std::chrono::nanoseconds interval,
                    std::optional<std::chrono::nanoseconds> timeout, const Condition& condition,
                    Clock& clock) {
  const auto start = clock.Now();
  const bool limited = timeout.has_value();
  const auto deadline = start + timeout.value_or(std::chrono::nanoseconds::zero());
  // Each check of a poll with a time-out runs with the poll's remaining time as the deadline of
  // the requests it sends: a request that hangs ends with the poll, not after it.
  const bool bounded = limited && *timeout > std::chrono::nanoseconds::zero();
  auto check = [&] {
    if (!bounded) return condition();
    RequestDeadlineScope scope(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - clock.Now()));
    return condition();
  };

  auto done = check();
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
    done = check();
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

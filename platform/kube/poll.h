#pragma once
// Polling a condition at an interval until it holds, fails or a time-out passes.

#include <chrono>
#include <functional>

#include "platform/errors/errors.h"
#include "platform/kube/clock.h"

namespace platform::kube {

/// One check of a polled condition: true when done, an error to stop polling with that error.
using Condition = std::function<errors::Result<bool>()>;

/// The result of a poll whose time-out passed before the condition held.
extern const errors::Error ErrDeadlineExceeded;

/// Runs `condition` at once and then every `interval` (ticks counted from the start; a check
/// that overruns a tick is followed at once by the next) until it is done (no error), fails
/// (its error) or `timeout`, counted from the start, passes (ErrDeadlineExceeded). A zero
/// time-out never passes; a negative one passes right after the first check. A non-positive
/// interval is an error once a second check would be needed. While a check of a poll with a
/// positive time-out runs, the requests it sends end by the poll's end (RequestDeadlineScope).
errors::Status PollImmediate(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                             const Condition& condition, Clock& clock = RealClock());

/// PollImmediate without a time-out.
errors::Status PollImmediateInfinite(std::chrono::nanoseconds interval, const Condition& condition,
                                     Clock& clock = RealClock());

}  // namespace platform::kube

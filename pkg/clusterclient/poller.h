#pragma once
// The poller that every waiting operation of the cluster client runs on: a condition or a getter
// called at once and then at an interval, on the calling thread.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/errors/errors.h"
#include "platform/kube/clock.h"
#include "platform/kube/poll.h"

namespace pkg::clusterclient {

namespace errors = ::platform::errors;

/// Durations of the client (intervals and time-outs).
using Duration = std::chrono::nanoseconds;

/// One check of a polled condition: true when done; an error stops polling with that error.
using ConditionFunc = ::platform::kube::Condition;

/// What a getter gives back: any value and an error, either or both.
struct GetterResult {
  std::any value;
  std::optional<errors::Error> error;
};

/// A getter polled until it succeeds.
using GetterFunc = std::function<GetterResult()>;

class Poller {
 public:
  virtual ~Poller() = default;

  /// Runs `condition` at once and then every `interval` until it is done (no error), returns an
  /// error (that error) or `timeout`, counted from the start, passes (ErrDeadlineExceeded).
  virtual errors::Status PollImmediate(Duration interval, Duration timeout,
                                       const ConditionFunc& condition) = 0;
  /// PollImmediate without a time-out.
  virtual errors::Status PollImmediateInfinite(Duration interval,
                                               const ConditionFunc& condition) = 0;
  /// Polls `getter` without a time-out; its value is a stop flag (a bool) that comes with an
  /// error. Retries every error but a denied request, logging it with ", retrying" at
  /// verbosity 6. Result: none on success, else the getter's last error.
  virtual errors::Status PollImmediateInfiniteWithGetter(Duration interval,
                                                         const GetterFunc& getter) = 0;
  /// Polls `getter` until it gives no error, retrying every error but a denied request (each
  /// logged with ", retrying" at verbosity 6). Result: the getter's last value, or its last
  /// error (never the poll's own time-out error).
  virtual errors::Result<std::any> PollImmediateWithGetter(Duration interval, Duration timeout,
                                                           const GetterFunc& getter) = 0;
};

/// The default poller, sleeping on `clock`.
class PollerProxy final : public Poller {
 public:
  explicit PollerProxy(::platform::kube::Clock& clock = ::platform::kube::RealClock())
      : clock_(clock) {}

  errors::Status PollImmediate(Duration interval, Duration timeout,
                               const ConditionFunc& condition) override;
  errors::Status PollImmediateInfinite(Duration interval, const ConditionFunc& condition) override;
  errors::Status PollImmediateInfiniteWithGetter(Duration interval,
                                                 const GetterFunc& getter) override;
  errors::Result<std::any> PollImmediateWithGetter(Duration interval, Duration timeout,
                                                   const GetterFunc& getter) override;

  /// The clock it sleeps on; the client's other waits sleep on it too.
  ::platform::kube::Clock& clock() const { return clock_; }

 private:
  ::platform::kube::Clock& clock_;
};

/// A PollerProxy on the real clock.
std::shared_ptr<Poller> NewPoller();

/// Whether the error is the API server's refusal of a request by an admission check: its
/// text, lower-cased, contains "denied the request". No error is no denial.
bool IsDeniedRequestError(const std::optional<errors::Error>& err);

}  // namespace pkg::clusterclient

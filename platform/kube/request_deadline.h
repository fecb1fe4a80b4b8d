#pragma once
// The deadline of the requests one thread sends. A wait that must end by a given time opens a
// scope around each of its attempts, and every request the REST client sends from inside it
// ends by then, whatever layers lie between the wait and the request.

#include <chrono>
#include <optional>

namespace platform::kube {

/// While it lives, the requests of this thread end by `deadline`, or by the deadline of an
/// enclosing scope when that one comes first. Scopes nest and close in reverse order.
class RequestDeadlineScope {
 public:
  explicit RequestDeadlineScope(std::chrono::steady_clock::time_point deadline);
  ~RequestDeadlineScope();
  RequestDeadlineScope(const RequestDeadlineScope&) = delete;
  RequestDeadlineScope& operator=(const RequestDeadlineScope&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

/// The deadline of the innermost scope open on this thread; none outside every scope.
std::optional<std::chrono::steady_clock::time_point> CurrentRequestDeadline();

}  // namespace platform::kube

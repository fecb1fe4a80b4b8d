/*
 * Keeps one optional deadline per thread: opening a scope saves it and can only move it earlier,
 * closing restores it, and a newly started thread begins without one.
 */
#include "platform/kube/request_deadline.h"

#include <algorithm>

namespace platform::kube {

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> current;
}  // namespace

RequestDeadlineScope::RequestDeadlineScope(std::chrono::steady_clock::time_point deadline)
    : outer_(current) {
  current = outer_ ? std::min(*outer_, deadline) : deadline;
}

RequestDeadlineScope::~RequestDeadlineScope() { current = outer_; }

std::optional<std::chrono::steady_clock::time_point> CurrentRequestDeadline() { return current; }

}  // namespace platform::kube

#pragma once
// A sink for tests: every Sink makes a channel whose reports a background task records, in
// order, until the channel is closed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wait/task.h"
#include "stratolink/oxla25/progress/progress.h"

namespace stratolink::oxla25::progress::testing {

class Recorder final : public Sinker {
 public:
  Channel Sink() override {
    Channel ch;
    {
      std::lock_guard lock(s_->mu);
      ++s_->open;
      ++s_->sinks;
    }
    ::platform::wait::Go([s = s_, ch] {
      while (std::optional<ReportRef> r = ch.Receive()) {
        std::lock_guard lock(s->mu);
        s->reports.push_back(*r);
      }
      std::lock_guard lock(s->mu);
      --s->open;
      s->closed.notify_all();
    });
    return ch;
  }

  /// The reports once every channel made so far is closed; none when that takes more than 20 s.
  std::optional<std::vector<ReportRef>> WhenClosed() const {
    std::unique_lock lock(s_->mu);
    if (!s_->closed.wait_for(lock, std::chrono::seconds(20), [&] { return s_->open == 0; })) return std::nullopt;
    return s_->reports;
  }
  /// How many channels Sink made.
  int Sinks() const {
    std::lock_guard lock(s_->mu);
    return s_->sinks;
  }

 private:
  // Shared with the recording tasks, which may outlive the recorder.
  struct State {
    std::mutex mu;
    std::condition_variable closed;
    std::vector<ReportRef> reports;
    int open = 0;
    int sinks = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace stratolink::oxla25::progress::testing

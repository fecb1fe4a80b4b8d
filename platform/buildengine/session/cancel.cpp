#include "platform/buildengine/session/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform::buildengine::session {

const errors::Error& ErrCancelled() {
  static const errors::Error err = errors::New("context canceled");
  return err;
}

struct CancelToken::State {
  std::mutex mu;
  /// Signalled whenever a callback has returned.
  std::condition_variable returned;
  bool cancelled = false;
  int next = 1;
  std::map<int, std::function<void()>> callbacks;
  /// The registration whose callback runs now (0: none) and the thread that runs it.
  int running = 0;
  std::thread::id runner;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

namespace {

// A callback that throws ends the process, as one of std::stop_callback does: a registration
// waiting for it would otherwise wait for good.
void Invoke(std::function<void()>& fn) noexcept {
  fn();
  fn = nullptr;  // what it captured goes before its registration counts as ended
}

}  // namespace

void CancelToken::Cancel() const {
  // A callback may destroy the token this is called on.
  const std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mu);
  if (state->cancelled) return;
  state->cancelled = true;
  state->runner = std::this_thread::get_id();
  // One at a time, each taken out only when its turn comes: a registration ended before then is
  // never run, and one ended while its callback runs waits for it in Remove.
  while (!state->callbacks.empty()) {
    auto first = state->callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    state->running = first->first;
    state->callbacks.erase(first);
    lock.unlock();
    Invoke(fn);
    lock.lock();
    state->running = 0;
    state->returned.notify_all();
  }
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

int CancelToken::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      int id = state_->next++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  Invoke(fn);
  return 0;
}

void CancelToken::Remove(int handle) const {
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(handle) != 0 || handle == 0) return;
  // Its callback may be running: wait for it, unless it runs on this thread, which is then
  // inside it (a callback ending its own registration).
  if (state_->running == handle && state_->runner != std::this_thread::get_id())
    state_->returned.wait(lock, [&] { return state_->running != handle; });
}

}  // namespace platform::buildengine::session

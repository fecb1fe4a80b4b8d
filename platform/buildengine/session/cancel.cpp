#include "platform/buildengine/session/cancel.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform::buildengine::session {

const errors::Error& ErrCancelled() {
  static const errors::Error err = errors::New("context canceled");
  return err;
}

struct CancelToken::State {
  std::mutex mu;
  bool cancelled = false;
  int next = 1;
  std::map<int, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() const {
  std::map<int, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : run) fn();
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
  fn();
  return 0;
}

void CancelToken::Remove(int handle) const {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(handle);
}

}  // namespace platform::buildengine::session

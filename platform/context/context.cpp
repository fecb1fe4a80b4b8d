#include "platform/context/context.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform::context {

namespace {

// Cancels contexts at their deadlines: one background thread, started on the first deadline of
// the process, sleeps until the earliest one. A process forked after it started gets its own.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = [] {
      auto* made = new Timers();  // never destroyed: the thread may outlive static teardown
      // A fork while the thread holds the lock would leave the child's copy locked for good.
      ::pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); }, [] { Get().mu_.unlock(); });
      return made;
    }();
    return *t;
  }

  /// Runs fn at `when` on the timer thread unless Remove(id) comes first.
  std::uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (owner_ != ::getpid()) {
      // Forked since the thread started (or never started): the entries belong to the parent.
      owner_ = ::getpid();
      by_time_.clear();
      fns_.clear();
      std::thread([this, pid = owner_] { Run(pid); }).detach();
    }
    const std::uint64_t id = next_++;
    by_time_.emplace(when, id);
    fns_.emplace(id, Entry{when, std::move(fn)});
    cv_.notify_one();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) return;
    auto [lo, hi] = by_time_.equal_range(it->second.when);
    for (auto t = lo; t != hi; ++t)
      if (t->second == id) {
        by_time_.erase(t);
        break;
      }
    fns_.erase(it);
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::function<void()> fn;
  };

  void Run(pid_t pid) {
    std::unique_lock lock(mu_);
    while (owner_ == pid) {
      if (by_time_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = by_time_.begin();
      if (Clock::now() < first->first) {
        // A copy: the wait reads its time again after waking, and a Remove meanwhile frees the
        // entry.
        const Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      auto it = fns_.find(first->second);
      std::function<void()> fn = std::move(it->second.fn);
      fns_.erase(it);
      by_time_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  pid_t owner_ = 0;
  std::uint64_t next_ = 1;
  std::multimap<Clock::time_point, std::uint64_t> by_time_;
  std::map<std::uint64_t, Entry> fns_;
};

}  // namespace

struct Context::Scope {
  std::optional<Clock::time_point> deadline;
  /// Set once, before the flag is raised; null when the flag was raised directly.
  std::atomic<const errors::Error*> cause{nullptr};

  const errors::Error& Cause() const {
    const errors::Error* c = cause.load(std::memory_order_acquire);
    return c ? *c : Canceled();
  }
  /// Raises token (this scope's flag) for the reason why, unless it is raised already.
  void Cancel(const CancelToken& token, const errors::Error& why) {
    if (token.Cancelled()) return;
    const errors::Error* none = nullptr;
    cause.compare_exchange_strong(none, &why, std::memory_order_acq_rel);
    token.Cancel();
  }
};

const errors::Error& Canceled() { return buildengine::session::ErrCancelled(); }

const errors::Error& DeadlineExceeded() {
  static const errors::Error err = errors::New("context deadline exceeded");
  return err;
}

Context Context::Background() { return Context(CancelToken(), nullptr, nullptr); }

std::pair<Context, CancelFunc> Context::Child(std::optional<Clock::time_point> deadline) const {
  CancelToken child;
  auto scope = std::make_shared<Scope>();
  scope->deadline = deadline;
  // The parent keeps the registration until it is cancelled or the child is: whichever comes
  // first removes it, so a long-lived parent does not collect callbacks of finished children.
  CancelToken parent = token_;
  std::shared_ptr<Scope> parent_scope = scope_;
  int handle = parent.OnCancel([child, scope, parent_scope] {
    scope->Cancel(child, parent_scope ? parent_scope->Cause() : Canceled());
  });
  child.OnCancel([parent, handle] { parent.Remove(handle); });
  return {Context(child, scope, values_), [child, scope] { scope->Cancel(child, Canceled()); }};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Child(Deadline()); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  if (auto mine = Deadline(); mine && *mine <= deadline) return Child(mine);
  auto [ctx, cancel] = Child(deadline);
  if (Clock::now() >= deadline) {
    ctx.scope_->Cancel(ctx.token_, DeadlineExceeded());
    return {ctx, cancel};
  }
  // The timer holds the child only until it fires or the child ends another way.
  std::weak_ptr<Scope> weak = ctx.scope_;
  CancelToken token = ctx.token_;
  const std::uint64_t id = Timers::Get().Add(deadline, [weak, token] {
    if (auto scope = weak.lock()) scope->Cancel(token, DeadlineExceeded());
  });
  token.OnCancel([id] { Timers::Get().Remove(id); });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!scope_) return std::nullopt;
  return scope_->deadline;
}

errors::Status Context::Err() const {
  if (!token_.Cancelled()) return {};
  return errors::Fail(scope_ ? scope_->Cause() : Canceled());
}

const std::any* Context::Find(std::type_index key) const {
  for (const Node* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

}  // namespace platform::context

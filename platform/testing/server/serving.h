#pragma once
// A handler that a test gives a server already running (the reply to one method, a check of each
// request), which the server's threads call beside the test. The test holds a Serving for it:
// while the Serving lives the handler serves; its end takes the handler off and waits for the
// calls running it. A handler may thus capture by reference whatever was declared before it,
// since the Serving, declared with it, goes first: a call the client gave up on and that is still
// running in the server's thread ends before the test's locals do.
//
//   auto served = s->OnMethod("WaitForUpdatesEx", [&](const HttpRequest&) { return reply; });

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::testing::server {

/// A handler shared by a server, whose threads call it, and the Serving of the test that gave it.
template <class Signature>
class HandlerSlot;

template <class R, class... Args>
class HandlerSlot<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;
  explicit HandlerSlot(Function fn) : fn_(std::move(fn)) {}

  /// The handler's answer; none once it is withdrawn (the request is then one nobody serves).
  std::optional<R> Call(Args... args) {
    {
      std::lock_guard lock(mu_);
      if (withdrawn_) return std::nullopt;
      ++running_;
    }
    struct Leave {
      HandlerSlot* slot;
      ~Leave() {
        std::lock_guard lock(slot->mu_);
        if (--slot->running_ == 0) slot->idle_.notify_all();
      }
    } leave{this};
    return fn_(std::forward<Args>(args)...);
  }

  /// No call starts from now on; waits for those running, then lets the handler (and what it
  /// captured) go. Not from inside the handler.
  void Withdraw() {
    Function gone;
    std::unique_lock lock(mu_);
    withdrawn_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
    gone = std::move(fn_);
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool withdrawn_ = false;
  Function fn_;
};

/// A test's hold on a handler it gave a server: its end (or Withdraw) takes the handler off and
/// waits for its running calls. It may outlive the server.
class [[nodiscard]] Serving {
 public:
  Serving() = default;
  template <class Signature>
  explicit Serving(std::shared_ptr<HandlerSlot<Signature>> slot)
      : withdraw_([slot = std::move(slot)] { slot->Withdraw(); }) {}
  Serving(Serving&& other) noexcept : withdraw_(std::exchange(other.withdraw_, nullptr)) {}
  /// Withdraws the handler held so far first.
  Serving& operator=(Serving&& other) noexcept {
    if (this != &other) {
      Withdraw();
      withdraw_ = std::exchange(other.withdraw_, nullptr);
    }
    return *this;
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { Withdraw(); }

  /// Takes the handler off now, once its running calls ended.
  void Withdraw() {
    if (auto withdraw = std::exchange(withdraw_, nullptr)) withdraw();
  }

 private:
  std::function<void()> withdraw_;
};

}  // namespace platform::testing::server

#pragma once
// Channels without buffer and waiting on several things at once, after Go's channels and
// select.
//
// A Chan<T> is a rendezvous: a send waits until a receiver takes the value, a receive until a
// sender hands one over or the channel is closed. Copies of a Chan are the same channel.
//
//   wait::Chan<int> ch;
//   wait::Go([ch] { ch.Send(ctx, 7); ch.Close(); });
//   while (std::optional<int> v = ch.Receive()) use(*v);   // ends at the close
//
// Select waits for one of: a value (or the close) of one channel, the end of a context, a timer,
// a ticker. A value handed over is never lost: when the channel and another case are ready at
// once, Select reports the value.
//
//   wait::Timer t(clock);
//   t.Reset(1s);
//   auto got = wait::Select(ch, {.done = &ctx, .timer = &t});
//   switch (got.woke) { case wait::Woke::kReceived: ... *got.value ...; case wait::Woke::kTimer: ... }

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"
#include "platform/wait/clock.h"

namespace platform::wait {

/// What ended a wait.
enum class Woke {
  kReceived,  ///< the channel gave a value
  kClosed,    ///< the channel is closed (and no value is left)
  kDone,      ///< the context ended
  kTimer,     ///< the timer fired (it is disarmed now)
  kTicker,    ///< the ticker ticked
};

/// The other things a Select waits for; null members are not waited for. A timer and a ticker
/// of one Select must run on one clock.
struct Cases {
  const context::Context* done = nullptr;
  Timer* timer = nullptr;
  Ticker* ticker = nullptr;
};

/// How a send ended.
enum class Sent {
  kTaken,   ///< a receiver took the value
  kDone,    ///< the context ended first; the value was not taken
  kClosed,  ///< the channel is closed; the value was not taken
};

namespace detail {

/// One waiting call. A channel that hands it a value or its close first claims it, so that a
/// wait takes at most one outcome; the wait claims itself when another case ends it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;  ///< under mu: a channel claimed this waiter and is done with it
  std::atomic<bool> claimed{false};

  bool Claim() {
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void Signal() {
    std::lock_guard lock(mu);
    signalled = true;
    cv.notify_all();
  }
  void Notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

/// Sleeps until w is signalled, giving none, or until one of the cases is ready, giving it (a
/// fired timer or a due ticker is not taken yet: see Take).
std::optional<Woke> Sleep(const std::shared_ptr<Waiter>& w, const Cases& cases);
/// Takes what Sleep reported of a timer or a ticker.
void Take(Woke woke, const Cases& cases);

}  // namespace detail

template <class T>
struct Selected {
  Woke woke;
  /// Set when woke is kReceived.
  std::optional<T> value;
};

template <class T>
class Chan;

template <class T>
Selected<T> Select(const Chan<T>& ch, const Cases& cases = {});

template <class T>
class Chan {
 public:
  /// A new open channel.
  Chan() : s_(std::make_shared<State>()) {}

  /// Waits until a receiver takes v, the context ends, or the channel is closed. A done context
  /// is checked first: a send under it is never taken.
  Sent Send(const context::Context& ctx, T v) const { return SendFor(&ctx, std::move(v)); }
  /// Waits until a receiver takes v or the channel is closed.
  Sent Send(T v) const { return SendFor(nullptr, std::move(v)); }
  /// Hands v to a receiver that is waiting now; false (v dropped) when none is, or when closed.
  bool Offer(T v) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    return HandToReceiver(v);
  }
  /// Waits for a value; none once the channel is closed (the ok flag of a receive).
  std::optional<T> Receive() const { return Select(*this).value; }
  /// Closes the channel: waiting and later receives see the close, waiting and later sends end
  /// with kClosed. False when it was closed already.
  bool Close() const {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    for (Receiving* r : s_->receivers)
      if (r->w->Claim()) {
        r->closed = true;
        r->w->Signal();
      }
    s_->receivers.clear();
    for (Sending* p : s_->senders)
      if (p->w->Claim()) {
        p->closed = true;
        p->w->Signal();
      }
    s_->senders.clear();
    return true;
  }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  friend Selected<T> Select<T>(const Chan<T>& ch, const Cases& cases);

  struct Receiving {
    std::shared_ptr<detail::Waiter> w;
    std::optional<T> value;
    bool closed = false;
  };
  struct Sending {
    std::shared_ptr<detail::Waiter> w;
    T* value;
    bool closed = false;
  };
  struct State {
    std::mutex mu;
    bool closed = false;
    std::deque<Receiving*> receivers;
    std::deque<Sending*> senders;
  };

  // With s_->mu held: hands v to the first waiting receiver that can still take it.
  bool HandToReceiver(T& v) const {
    while (!s_->receivers.empty()) {
      Receiving* r = s_->receivers.front();
      s_->receivers.pop_front();
      if (!r->w->Claim()) continue;  // it is leaving for another case
      r->value.emplace(std::move(v));
      r->w->Signal();
      return true;
    }
    return false;
  }

  template <class Q, class E>
  static void Erase(Q& queue, E* entry) {
    if (auto it = std::find(queue.begin(), queue.end(), entry); it != queue.end()) queue.erase(it);
  }

  Sent SendFor(const context::Context* ctx, T v) const {
    auto w = std::make_shared<detail::Waiter>();
    Sending mine{w, &v};
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return Sent::kClosed;
      if (ctx && ctx->Cancelled()) return Sent::kDone;
      if (HandToReceiver(v)) return Sent::kTaken;
      s_->senders.push_back(&mine);
    }
    const std::optional<Woke> woke = detail::Sleep(w, Cases{.done = ctx});
    std::lock_guard lock(s_->mu);
    if (woke && w->Claim()) {
      Erase(s_->senders, &mine);
      return Sent::kDone;
    }
    // A receiver (or the close) claimed this send; holding the lock, it is done with it.
    return mine.closed ? Sent::kClosed : Sent::kTaken;
  }

  std::shared_ptr<State> s_;
};

template <class T>
Selected<T> Select(const Chan<T>& ch, const Cases& cases) {
  using C = Chan<T>;
  auto& s = *ch.s_;
  auto w = std::make_shared<detail::Waiter>();
  typename C::Receiving mine{w, std::nullopt, false};
  {
    std::lock_guard lock(s.mu);
    while (!s.senders.empty()) {
      typename C::Sending* p = s.senders.front();
      s.senders.pop_front();
      if (!p->w->Claim()) continue;
      Selected<T> got{Woke::kReceived, std::optional<T>(std::move(*p->value))};
      p->w->Signal();
      return got;
    }
    if (s.closed) return {Woke::kClosed, std::nullopt};
    s.receivers.push_back(&mine);
  }
  const std::optional<Woke> woke = detail::Sleep(w, cases);
  std::lock_guard lock(s.mu);
  if (woke && w->Claim()) {
    C::Erase(s.receivers, &mine);
    detail::Take(*woke, cases);
    return {*woke, std::nullopt};
  }
  // The channel claimed this wait; holding its lock, it is done with it.
  if (mine.closed) return {Woke::kClosed, std::nullopt};
  return {Woke::kReceived, std::move(mine.value)};
}

/// Waits for the first of the cases (at least one must be given): kDone, kTimer or kTicker.
Woke Select(const Cases& cases);

}  // namespace platform::wait

#pragma once
// A context: what a call carries down through the layers besides its arguments. It holds a
// cancellation flag, shared with every context derived from it, an optional deadline after which
// it is cancelled by itself, and values stored under key types. A package that keeps its key type
// private is the only one that can store or read its value.
//
//   auto [ctx, cancel] = platform::context::Background().WithTimeout(std::chrono::seconds(2));
//   ctx = ctx.WithValue<providerKey>(provider);   // providerKey: a type only this file names
//   ...
//   cancel();                                     // frees the timer early; always call it

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "platform/buildengine/session/cancel.h"
#include "platform/errors/errors.h"

namespace platform::context {

using CancelToken = buildengine::session::CancelToken;
/// A callback on a context's cancellation for the life of a scope (see CancelToken::OnCancel).
using CancelCallback = buildengine::session::CancelCallback;
using Clock = std::chrono::steady_clock;

/// Cancels a context made by WithCancel, WithDeadline or WithTimeout (and every context derived
/// from it). Idempotent.
using CancelFunc = std::function<void()>;

class Context {
 public:
  /// The root: never cancelled, no deadline, no values.
  static Context Background();

  /// A child that is cancelled by cancel or when this context is cancelled, whichever is first.
  std::pair<Context, CancelFunc> WithCancel() const;
  /// A child that is also cancelled by itself at `deadline` (its error then DeadlineExceeded()).
  /// A deadline of this context that comes first stays the child's; one already past cancels the
  /// child at once.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  /// WithDeadline(now + timeout).
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  /// A child that carries value under the key type Key; it hides a value of the same key above.
  template <typename Key, typename T>
  Context WithValue(T value) const {
    return Context(token_, scope_, std::make_shared<const Node>(Node{typeid(Key), std::any(std::move(value)), values_}));
  }

  /// The value nearest to this context under Key, or null.
  template <typename Key>
  const std::any* Value() const {
    return Find(typeid(Key));
  }

  /// The cancellation flag: poll it or register a callback with it, or hand it to a solve.
  const CancelToken& Token() const { return token_; }
  bool Cancelled() const { return token_.Cancelled(); }
  /// When the context cancels itself, if ever.
  std::optional<Clock::time_point> Deadline() const;
  /// Why the context is cancelled: Canceled() ("context canceled") or DeadlineExceeded()
  /// ("context deadline exceeded"); nothing while it is not.
  errors::Status Err() const;

 private:
  struct Node {
    std::type_index key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  /// What a cancellable context adds to its flag: its deadline and the cause of its cancellation.
  struct Scope;
  Context(CancelToken token, std::shared_ptr<Scope> scope, std::shared_ptr<const Node> values)
      : token_(std::move(token)), scope_(std::move(scope)), values_(std::move(values)) {}
  const std::any* Find(std::type_index key) const;
  /// A child scope and its cancel function; the parent's cancellation reaches it with its cause.
  std::pair<Context, CancelFunc> Child(std::optional<Clock::time_point> deadline) const;

  CancelToken token_;
  std::shared_ptr<Scope> scope_;  ///< null for the background context
  std::shared_ptr<const Node> values_;
};

/// The error of a cancelled context (match it with errors::Is).
const errors::Error& Canceled();
/// The error of a context whose deadline passed (match it with errors::Is).
const errors::Error& DeadlineExceeded();

}  // namespace platform::context

#pragma once
// A context: what a call carries down through the layers besides its arguments. It holds a
// cancellation flag, shared with every context derived from it, and values stored under key
// types. A package that keeps its key type private is the only one that can store or read its
// value.
//
//   auto [ctx, cancel] = platform::context::Background().WithCancel();
//   ctx = ctx.WithValue<providerKey>(provider);   // providerKey: a type only this file names

#include <any>
#include <functional>
#include <memory>
#include <typeindex>
#include <utility>

#include "platform/buildengine/session/cancel.h"
#include "platform/errors/errors.h"

namespace platform::context {

using CancelToken = buildengine::session::CancelToken;

/// Cancels a context made by WithCancel (and every context derived from it). Idempotent.
using CancelFunc = std::function<void()>;

class Context {
 public:
  /// The root: never cancelled, no values.
  static Context Background();

  /// A child that is cancelled by cancel or when this context is cancelled, whichever is first.
  std::pair<Context, CancelFunc> WithCancel() const;

  /// A child that carries value under the key type Key; it hides a value of the same key above.
  template <typename Key, typename T>
  Context WithValue(T value) const {
    return Context(token_, std::make_shared<const Node>(Node{typeid(Key), std::any(std::move(value)), values_}));
  }

  /// The value nearest to this context under Key, or null.
  template <typename Key>
  const std::any* Value() const {
    return Find(typeid(Key));
  }

  /// The cancellation flag: poll it or register a callback with it, or hand it to a solve.
  const CancelToken& Token() const { return token_; }
  bool Cancelled() const { return token_.Cancelled(); }
  /// The reason for a cancelled context ("context canceled"), or nothing.
  errors::Status Err() const;

 private:
  struct Node {
    std::type_index key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  Context(CancelToken token, std::shared_ptr<const Node> values)
      : token_(std::move(token)), values_(std::move(values)) {}
  const std::any* Find(std::type_index key) const;

  CancelToken token_;
  std::shared_ptr<const Node> values_;
};

/// The error of a cancelled context (match it with errors::Is).
const errors::Error& Canceled();

}  // namespace platform::context

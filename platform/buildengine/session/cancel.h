#pragma once
// Cancellation of a solve: one shared flag that every layer can poll or subscribe to.

#include <functional>
#include <memory>

#include "platform/errors/errors.h"

namespace platform::buildengine::session {

/// The error a cancelled solve ends with (match it with errors::Is).
const errors::Error& ErrCancelled();

/// A cancellation flag shared by copies. Cancel is idempotent and thread-safe.
class CancelToken {
 public:
  CancelToken();

  /// Sets the flag and runs every registered callback once, in the order of registration, on
  /// this thread. A second call (from any thread) returns at once.
  void Cancel() const;
  bool Cancelled() const;
  /// Runs fn when the token is cancelled (at once, on this thread, when it already is); returns a
  /// handle for Remove (0 when fn has run already). A callback must not throw.
  int OnCancel(std::function<void()> fn) const;
  /// Ends a registration: once this returns, its callback does not run and is not running, unless
  /// the call comes from inside that callback (which may end its own registration).
  void Remove(int handle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Removes a callback when it goes out of scope, after waiting for it when it runs on another
/// thread then, so that the callback may touch what the scope holds. The callback must then not
/// wait for a lock the scope holds while the registration ends.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> fn)
      : token_(token), id_(token.OnCancel(std::move(fn))) {}
  ~CancelCallback() { token_.Remove(id_); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  CancelToken token_;
  int id_;
};

}  // namespace platform::buildengine::session

#pragma once
// A point where the threads of a test (a server's handler, a sink) stop until the test lets them
// go, and which tells the test that one got there.
//
//   ::platform::testing::Hold hold;
//   ... a handler calls hold.Wait() ...
//   hold.AwaitReached();   // the handler is at the point
//   hold.Release();        // it goes on, and so does any later one

#include <condition_variable>
#include <mutex>

namespace platform::testing {

class Hold {
 public:
  /// Says that the point is reached and waits there until Release (at once after it).
  void Wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  /// Waits until a thread reached the point.
  void AwaitReached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reached_; });
  }
  /// Lets every thread at the point, and every later one, go on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace platform::testing

#pragma once
// A count of running tasks that a caller can wait for, after Go's sync.WaitGroup.
//
//   wait::Group tasks;
//   tasks.Add(1);
//   wait::Go([&] { work(); tasks.Done(); });
//   tasks.Wait();

#include <condition_variable>
#include <mutex>

namespace platform::wait {

class Group {
 public:
  /// Counts n more tasks.
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) done_.notify_all();
  }
  /// One task ended.
  void Done() { Add(-1); }
  /// Waits until every task counted has ended.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int count_ = 0;
};

}  // namespace platform::wait

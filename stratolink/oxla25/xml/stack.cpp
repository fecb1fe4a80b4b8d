/*
 * Runs a function on a new thread with a 16 MiB stack while the caller waits, through a
 * process-wide runner that can be swapped atomically.
 */
#include "stratolink/oxla25/xml/stack.h"

#include <pthread.h>

#include <atomic>

namespace stratolink::oxla25::xml {
namespace {

// Room for kLevelsPerStack levels with sanitizer-sized frames, several times over.
constexpr std::size_t kFreshStackBytes = 16u << 20;

void* RunCall(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

bool RunOnNewThread(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, kFreshStackBytes) == 0 &&
              pthread_create(&thread, &attr, &RunCall, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
  }
  // False means fn has not run at all.
  if (!started) return false;
  // The thread reaches fn through a bare pointer, so the caller's object must outlive the run.
  pthread_join(thread, nullptr);
  return true;
}

std::atomic<FreshStackRunner> runner{&RunOnNewThread};

}  // namespace

FreshStackRunner SetFreshStackRunner(FreshStackRunner r) { return runner.exchange(r ? r : &RunOnNewThread); }

bool RunOnFreshStack(const std::function<void()>& fn) { return runner.load()(fn); }

}  // namespace stratolink::oxla25::xml

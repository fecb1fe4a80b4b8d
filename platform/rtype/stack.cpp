#include "platform/rtype/stack.h"

#include <pthread.h>

#include <atomic>

namespace platform::rtype {
namespace {

void* RunFreshStackCall(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

std::atomic<FreshStackRunner> fresh_stack_runner{nullptr};

}  // namespace

FreshStackRunner SetFreshStackRunner(FreshStackRunner r) { return fresh_stack_runner.exchange(r); }

bool RunOnFreshStack(const std::function<void()>& fn, std::size_t stack_bytes) {
  if (const FreshStackRunner r = fresh_stack_runner.load()) return r(fn);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(&thread, &attr, &RunFreshStackCall, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace platform::rtype

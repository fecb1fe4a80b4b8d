#include "platform/openssl/client_context.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace {

struct Offer {
  std::mutex mu;
  std::condition_variable ready;
  bool expected = false;
  SSL_CTX* ctx = nullptr;
};

// Never destroyed: a context may be offered or asked for while the process exits.
Offer& TheOffer() {
  static Offer& offer = *new Offer;
  return offer;
}

// A fork waits for the lock, so that the child sees the offer as a whole, not halfway through a
// change by another thread.
void LockForFork() { TheOffer().mu.lock(); }
void UnlockInParent() { TheOffer().mu.unlock(); }

// In a child of fork the thread making the expected context is gone, and so are the waiters of
// the parent: the child starts over with a fresh offer (and lock), keeping a context already
// offered.
void StartOverInChild() {
  Offer& o = TheOffer();
  SSL_CTX* offered = o.ctx;
  new (&o) Offer;
  o.ctx = offered;
}

}  // namespace

namespace platform::openssl {

void ExpectClientContext() {
  Offer& o = TheOffer();
  // Without the handler a child of fork could wait for ever: then nobody waits.
  static const bool forks_handled =
      pthread_atfork(LockForFork, UnlockInParent, StartOverInChild) == 0;
  if (!forks_handled) return;
  std::lock_guard lock(o.mu);
  o.expected = true;
}

void OfferClientContext(SSL_CTX* ctx) {
  Offer& o = TheOffer();
  {
    std::lock_guard lock(o.mu);
    o.expected = false;
    if (!o.ctx) std::swap(o.ctx, ctx);
  }
  o.ready.notify_all();
  if (ctx) SSL_CTX_free(ctx);
}

}  // namespace platform::openssl

// Hidden like the written functions: shared libraries of the process keep their own.
asm(".hidden SSL_CTX_new");

// Every SSL_CTX_new of the program (libcurl's included) comes here; the function of the library
// is reached through SSL_CTX_new_ex, which it calls with the default library context and no
// properties. A client context offered ahead is handed out once, to the first caller asking for
// one of the same method: the caller cannot tell it from a new one.
extern "C" SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  if (method && method == TLS_client_method()) {
    Offer& o = TheOffer();
    std::unique_lock lock(o.mu);
    o.ready.wait(lock, [&] { return !o.expected; });
    if (SSL_CTX* ctx = std::exchange(o.ctx, nullptr)) return ctx;
  }
  return SSL_CTX_new_ex(nullptr, nullptr, method);
}

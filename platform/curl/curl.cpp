// libcurl, linked from its static archive, with the shared libraries it calls opened when it
// first calls them.
//
// The shared libcurl brings some thirty shared libraries with it (TLS, HTTP/2, Kerberos, LDAP,
// SSH, IDN, ...), and the dynamic loader maps and relocates every one of them before the first
// request, whatever that request needs. Here libcurl is part of the executable; zlib, zstd and
// brotli are linked from their archives too, and every function of another library that
// libcurl calls is written by platform/dynlib/trampolines.py (OpenSSL's in platform/openssl):
// its library is opened on the function's first call. An HTTPS request opens libssl and
// libcrypto; HTTP/2 opens libnghttp2 once a server agrees to it; LDAP, SSH, RTMP, GSS-API, the
// public suffix list and IDN open theirs only when a transfer uses them.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/curl/preload.h"
#include "platform/openssl/client_context.h"

namespace {

// OpenSSL's set-up in a process that sets TLS up ahead: what libcurl's own set-up asks for,
// without the table of legacy cipher names (EVP_get_cipherbyname) that OpenSSL's TLS set-up
// otherwise fills and copies into its name map, some 2.3 million instructions on the way to the
// first connection. TLS itself fetches its ciphers from the providers; what looks ciphers up by
// their legacy names is encrypted PEM and PKCS#12 keys, which no client of such a process reads.
// The digests' table stays: checking a certificate's signature looks its digest up by name.
// Whichever call comes first in the process decides, so both the preparing thread and libcurl's
// set-up on the caller's thread (GlobalInit) pass these.
constexpr uint64_t kInitAhead =
    OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ENGINE_ALL_BUILTIN | OPENSSL_INIT_NO_ADD_ALL_CIPHERS;

std::atomic<bool> set_up_ahead{false};

// Starts `run` on a detached thread of its own; false when no thread can be started.
bool StartDetached(void* (*run)(void*)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, run, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

// Makes the TLS client context the first connection will use: its tables of ciphers, digests,
// groups and signature schemes take milliseconds to build.
void PrepareContext() {
  platform::openssl::OfferClientContext(SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()));
}

// Sets OpenSSL up ahead of the first connection: its configuration, the client context the
// first connection takes over (PrepareContext) and its random generator, which the first
// connection would otherwise build on the caller's thread. Opening libssl here (the first OpenSSL
// call does) overlaps with whatever the caller does meanwhile. The context comes before the
// random generator: it is what the connection needs first. (A second thread making the context
// beside the random generator measured no faster under load and cost a thread.) The key decoders
// are left to the first certificate read. Nothing is prepared when OpenSSL is in the process
// already: whoever opened it has set it up.
void PrepareTls() {
  if (void* loaded = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(loaded);
    return;
  }
  // Announced before OpenSSL is initialised: a connection made as soon as that is done waits for
  // the context instead of building a second one.
  platform::openssl::ExpectClientContext();
  if (OPENSSL_init_ssl(kInitAhead, nullptr) != 1) {
    platform::openssl::OfferClientContext(nullptr);
    return;
  }
  PrepareContext();
  RAND_status();
}

}  // namespace

namespace platform::curl {

void LoadInBackground() {
  static std::once_flag started;
  std::call_once(started, [] {
    set_up_ahead = true;
    // When no thread can be started, the first transfer sets OpenSSL up as before.
    StartDetached([](void*) -> void* {
      PrepareTls();
      return nullptr;
    });
  });
}

void InitOpenSslAsPreparedAhead() {
  if (set_up_ahead) OPENSSL_init_ssl(kInitAhead, nullptr);
}

}  // namespace platform::curl

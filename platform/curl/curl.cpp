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
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "platform/curl/preload.h"
#include "platform/openssl/client_context.h"

namespace {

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

// Makes the TLS client context the first connection will use (its tables of ciphers, digests,
// groups and signature schemes take milliseconds to build) and gathers the key decoders, as the
// first certificate read would.
void PrepareContextAndDecoders() {
  platform::openssl::OfferClientContext(SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()));
  // Reading a public key gathers the key decoders (any P-256 key does).
  static constexpr unsigned char kKey[] = {
      0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
      0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0xa2, 0x7e, 0x53, 0xbe, 0x55,
      0xa8, 0x73, 0x3c, 0x88, 0x7a, 0x9b, 0xe3, 0x3d, 0x21, 0xf1, 0x53, 0x42, 0x35, 0x3b, 0x81, 0x0d,
      0xd5, 0xd8, 0x7f, 0x9b, 0x83, 0x2e, 0x6e, 0x34, 0x97, 0x8e, 0x55, 0x29, 0xa3, 0x4b, 0xb6, 0x8a,
      0xfc, 0x39, 0xf6, 0x95, 0x57, 0x53, 0x49, 0xa3, 0xb9, 0xe9, 0x0a, 0x9c, 0x44, 0x80, 0x84, 0x22,
      0xe2, 0x36, 0x84, 0x18, 0xbe, 0x4a, 0xdb, 0x66, 0x80, 0x42, 0xba};
  const unsigned char* p = kKey;
  if (EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, sizeof kKey)) EVP_PKEY_free(key);
}

// Sets OpenSSL up ahead of the first connection: its configuration, its random generator, the
// algorithm tables of a TLS client context and its key decoders, which the first connection
// would otherwise build on the caller's thread. Opening libssl here (the first OpenSSL call does)
// overlaps with whatever the caller does meanwhile; once OpenSSL is initialised, the random
// generator is seeded on this thread while a second one builds the context tables and decoders
// (OpenSSL is safe to use from several threads once initialised). Nothing is prepared when
// OpenSSL is in the process already: whoever opened it has set it up.
void PrepareTls() {
  if (void* loaded = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(loaded);
    return;
  }
  // libcurl's own set-up asks for the same.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr) != 1) return;
  platform::openssl::ExpectClientContext();
  bool helped = StartDetached([](void*) -> void* {
    PrepareContextAndDecoders();
    return nullptr;
  });
  RAND_status();
  if (!helped) PrepareContextAndDecoders();
}

}  // namespace

namespace platform::curl {

void LoadInBackground() {
  static std::once_flag started;
  std::call_once(started, [] {
    // When no thread can be started, the first transfer sets OpenSSL up as before.
    StartDetached([](void*) -> void* {
      PrepareTls();
      return nullptr;
    });
  });
}

}  // namespace platform::curl

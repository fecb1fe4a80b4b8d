// libcurl, loaded when the first transfer needs it.
//
// libcurl brings some thirty shared libraries with it (TLS, Kerberos, LDAP, IDN, ...); linking it
// into the executable makes the dynamic loader map and relocate all of them at every start, which
// costs more than everything else the plug-in does to start. The functions of libcurl that the
// tree calls are defined here instead: the first call opens "libcurl.so.4" and every call goes to
// the library's own function. When the library cannot be opened, every function fails the way
// libcurl fails on a missing handle, and curl_easy_strerror says why.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/curl/preload.h"

namespace {

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  bool loaded = false;
  std::string error;
};

template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && error.empty()) error = std::string("libcurl has no ") + name;
  return fn != nullptr;
}

// Starts setting OpenSSL up on a thread of its own while libcurl's other libraries load: its
// configuration, its random generator, the algorithm tables of a TLS client context and its key
// decoders, which the first connection would otherwise build on the caller's thread once libcurl
// is there. libssl is opened first under the name libcurl links, so libcurl finds it loaded and
// both use the one copy.
//
// OpenSSL is initialised here without its clean-up at exit: the process may end while this
// thread is still inside the library, and tearing the library's tables down under it crashes
// the exit. The loading of libcurl ends only once this initialisation has run, so that libcurl's
// own cannot register that clean-up first. Nothing is prepared when OpenSSL is in the process
// already (whoever opened it has set it up, perhaps with that clean-up) or cannot be opened.
// Returns what to wait on before libcurl is initialised, or null.
std::atomic<bool>* PrepareTls() {
  if (void* loaded = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(loaded);
    return nullptr;
  }
  void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!ssl) return nullptr;
  struct Fns {
    decltype(&OPENSSL_init_ssl) init;
    decltype(&RAND_status) rand_status;
    decltype(&TLS_client_method) client_method;
    decltype(&SSL_CTX_new) ctx_new;
    decltype(&SSL_CTX_free) ctx_free;
    decltype(&d2i_PUBKEY) d2i_pubkey;
    decltype(&EVP_PKEY_free) pkey_free;
  };
  static Fns fns{};
  std::string missing;
  bool ok = Bind(ssl, "OPENSSL_init_ssl", fns.init, missing) & Bind(ssl, "RAND_status", fns.rand_status, missing) &
            Bind(ssl, "TLS_client_method", fns.client_method, missing) &
            Bind(ssl, "SSL_CTX_new", fns.ctx_new, missing) & Bind(ssl, "SSL_CTX_free", fns.ctx_free, missing) &
            Bind(ssl, "d2i_PUBKEY", fns.d2i_pubkey, missing) & Bind(ssl, "EVP_PKEY_free", fns.pkey_free, missing);
  if (!ok) return nullptr;
  // Set once the initialisation call has returned.
  static std::atomic<bool> initialised{false};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attr, [](void*) -> void* {
        bool up = fns.init(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
        initialised = true;
        initialised.notify_all();
        if (!up) return nullptr;
        fns.rand_status();
        if (SSL_CTX* ctx = fns.ctx_new(fns.client_method())) fns.ctx_free(ctx);
        // Reading a public key gathers the key decoders, as reading the first certificate
        // would (any P-256 key does).
        static constexpr unsigned char kKey[] = {
            0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
            0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0xa2, 0x7e, 0x53, 0xbe, 0x55,
            0xa8, 0x73, 0x3c, 0x88, 0x7a, 0x9b, 0xe3, 0x3d, 0x21, 0xf1, 0x53, 0x42, 0x35, 0x3b, 0x81, 0x0d,
            0xd5, 0xd8, 0x7f, 0x9b, 0x83, 0x2e, 0x6e, 0x34, 0x97, 0x8e, 0x55, 0x29, 0xa3, 0x4b, 0xb6, 0x8a,
            0xfc, 0x39, 0xf6, 0x95, 0x57, 0x53, 0x49, 0xa3, 0xb9, 0xe9, 0x0a, 0x9c, 0x44, 0x80, 0x84, 0x22,
            0xe2, 0x36, 0x84, 0x18, 0xbe, 0x4a, 0xdb, 0x66, 0x80, 0x42, 0xba};
        const unsigned char* p = kKey;
        if (EVP_PKEY* key = fns.d2i_pubkey(nullptr, &p, sizeof kKey)) fns.pkey_free(key);
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  return started == 0 ? &initialised : nullptr;
}

const Api& Lib() {
  // Never destroyed: a loading started by LoadInBackground may still be filling it in while
  // the process exits.
  static Api& api = *new Api{};
  static std::once_flag once;
  std::call_once(once, [] {
    std::atomic<bool>* tls_initialised = PrepareTls();
    // Local binding: the library's own calls never come back to the definitions below.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (tls_initialised) tls_initialised->wait(false);
    if (!lib) {
      const char* e = dlerror();
      api.error = std::string("libcurl is not available: ") + (e ? e : "libcurl.so.4 cannot be opened");
      return;
    }
    std::string& e = api.error;
    bool ok = Bind(lib, "curl_global_init", api.global_init, e) & Bind(lib, "curl_easy_init", api.easy_init, e) &
              Bind(lib, "curl_easy_setopt", api.easy_setopt, e) &
              Bind(lib, "curl_easy_perform", api.easy_perform, e) &
              Bind(lib, "curl_easy_getinfo", api.easy_getinfo, e) &
              Bind(lib, "curl_easy_reset", api.easy_reset, e) &
              Bind(lib, "curl_easy_cleanup", api.easy_cleanup, e) &
              Bind(lib, "curl_easy_strerror", api.easy_strerror, e) &
              Bind(lib, "curl_easy_escape", api.easy_escape, e) &
              Bind(lib, "curl_slist_append", api.slist_append, e) &
              Bind(lib, "curl_slist_free_all", api.slist_free_all, e) & Bind(lib, "curl_free", api.free, e) &
              Bind(lib, "curl_url", api.url, e) & Bind(lib, "curl_url_set", api.url_set, e) &
              Bind(lib, "curl_url_get", api.url_get, e) & Bind(lib, "curl_url_cleanup", api.url_cleanup, e) &
              Bind(lib, "curl_share_init", api.share_init, e) &
              Bind(lib, "curl_share_setopt", api.share_setopt, e);
    if (!ok) {
      api.error = "libcurl is not available: " + api.error;
      return;
    }
    api.loaded = true;
  });
  return api;
}

}  // namespace

namespace platform::curl {

void LoadInBackground() {
  static std::once_flag started;
  std::call_once(started, [] {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // When no thread can be started, the library is opened by its first use as before.
    pthread_create(
        &thread, &attr, [](void*) -> void* {
          Lib();
          return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attr);
  });
}

}  // namespace platform::curl

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api& a = Lib();
  return a.loaded ? a.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Api& a = Lib();
  return a.loaded ? a.easy_init() : nullptr;
}

// The option's number says what its one argument is: a long, an object pointer, a function
// pointer, a curl_off_t or a blob pointer. Each is read and passed on as what it is.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Api& a = Lib();
  if (!a.loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option >= CURLOPTTYPE_BLOB) {
    rc = a.easy_setopt(curl, option, va_arg(ap, curl_blob*));
  } else if (option >= CURLOPTTYPE_OFF_T) {
    rc = a.easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else if (option >= CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a.easy_setopt(curl, option, va_arg(ap, void (*)()));
  } else if (option >= CURLOPTTYPE_OBJECTPOINT) {
    rc = a.easy_setopt(curl, option, va_arg(ap, void*));
  } else {
    rc = a.easy_setopt(curl, option, va_arg(ap, long));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const Api& a = Lib();
  return a.loaded ? a.easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every information item is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const Api& a = Lib();
  if (!a.loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return a.easy_getinfo(curl, info, out);
}

void curl_easy_reset(CURL* curl) {
  const Api& a = Lib();
  if (a.loaded) a.easy_reset(curl);
}

void curl_easy_cleanup(CURL* curl) {
  const Api& a = Lib();
  if (a.loaded) a.easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api& a = Lib();
  return a.loaded ? a.easy_strerror(code) : a.error.c_str();
}

char* curl_easy_escape(CURL* curl, const char* s, int length) {
  const Api& a = Lib();
  return a.loaded ? a.easy_escape(curl, s, length) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Api& a = Lib();
  return a.loaded ? a.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Api& a = Lib();
  if (a.loaded) a.slist_free_all(list);
}

void curl_free(void* p) {
  const Api& a = Lib();
  if (a.loaded) a.free(p);
}

CURLU* curl_url() {
  const Api& a = Lib();
  return a.loaded ? a.url() : nullptr;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  const Api& a = Lib();
  return a.loaded ? a.url_set(u, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const Api& a = Lib();
  return a.loaded ? a.url_get(u, part, out, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* u) {
  const Api& a = Lib();
  if (a.loaded) a.url_cleanup(u);
}

CURLSH* curl_share_init() {
  const Api& a = Lib();
  return a.loaded ? a.share_init() : nullptr;
}

// The lock and unlock functions are function pointers, the user data an object pointer, the
// rest (what to share) a long.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Api& a = Lib();
  if (!a.loaded) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
    rc = a.share_setopt(share, option, va_arg(ap, void (*)()));
  else if (option == CURLSHOPT_USERDATA)
    rc = a.share_setopt(share, option, va_arg(ap, void*));
  else
    rc = a.share_setopt(share, option, va_arg(ap, long));
  va_end(ap);
  return rc;
}

}  // extern "C"

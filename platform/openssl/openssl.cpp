// OpenSSL, loaded when a digest or a TLS set-up first needs it.
//
// libcrypto carries hundreds of kilobytes of relocated tables; linking it into the executable,
// shared or static, makes every start pay for relocating them, while only a bake or a registry
// transfer ever computes a digest. libcurl, itself opened on first use, brings the same shared
// libcrypto and libssl. The functions of OpenSSL that the tree calls are defined here instead:
// the first call opens "libcrypto.so.3" (or "libssl.so.3" for the TLS functions) and every call
// goes to the library's own function. So the process holds one OpenSSL, and an object that
// libcurl's TLS layer hands out (an SSL_CTX in a context callback) is only ever used by the
// library that made it.
//
// These functions have no way to report that the library is missing, and carrying on would give
// wrong digests; a process that cannot open it stops with a message saying so.

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Opens `soname` once; the process stops when it cannot.
void* Open(const char* soname, void*& handle, std::once_flag& once) {
  std::call_once(once, [&] {
    // Local binding: the library's own calls never come back to the definitions below.
    handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      std::fprintf(stderr, "fatal: OpenSSL is not available: %s\n", e ? e : soname);
      std::abort();
    }
  });
  return handle;
}

void* Crypto() {
  static void* handle = nullptr;
  static std::once_flag once;
  return Open("libcrypto.so.3", handle, once);
}

void* Ssl() {
  static void* handle = nullptr;
  static std::once_flag once;
  return Open("libssl.so.3", handle, once);
}

// The library's definition of `name`, typed as the header declares it.
template <typename F>
F* Bind(void* lib, const char* name) {
  void* fn = dlsym(lib, name);
  if (!fn) {
    std::fprintf(stderr, "fatal: OpenSSL has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F*>(fn);
}

}  // namespace

// One forwarding definition per function: the library's own is looked up on the first call.
#define OZV_OPENSSL_FORWARD(lib, name, ret, params, args)   \
  ret name params {                                         \
    static auto* fn = Bind<decltype(::name)>(lib(), #name); \
    return fn args;                                         \
  }

extern "C" {

OZV_OPENSSL_FORWARD(Crypto, EVP_MD_CTX_new, EVP_MD_CTX*, (void), ())
OZV_OPENSSL_FORWARD(Crypto, EVP_MD_CTX_free, void, (EVP_MD_CTX * ctx), (ctx))
OZV_OPENSSL_FORWARD(Crypto, EVP_sha256, const EVP_MD*, (void), ())
OZV_OPENSSL_FORWARD(Crypto, EVP_sha512, const EVP_MD*, (void), ())
OZV_OPENSSL_FORWARD(Crypto, EVP_DigestInit_ex, int,
                    (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
OZV_OPENSSL_FORWARD(Crypto, EVP_DigestUpdate, int, (EVP_MD_CTX * ctx, const void* d, size_t cnt),
                    (ctx, d, cnt))
OZV_OPENSSL_FORWARD(Crypto, EVP_DigestFinal_ex, int,
                    (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
OZV_OPENSSL_FORWARD(Crypto, SHA256, unsigned char*,
                    (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
OZV_OPENSSL_FORWARD(Crypto, BIO_new_mem_buf, BIO*, (const void* buf, int len), (buf, len))
OZV_OPENSSL_FORWARD(Crypto, BIO_free, int, (BIO * a), (a))
OZV_OPENSSL_FORWARD(Crypto, PEM_read_bio_X509, X509*,
                    (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
OZV_OPENSSL_FORWARD(Crypto, X509_STORE_add_cert, int, (X509_STORE * store, X509* x), (store, x))
OZV_OPENSSL_FORWARD(Crypto, X509_free, void, (X509 * a), (a))
OZV_OPENSSL_FORWARD(Crypto, ERR_clear_error, void, (void), ())
OZV_OPENSSL_FORWARD(Ssl, SSL_CTX_get_cert_store, X509_STORE*, (const SSL_CTX* ctx), (ctx))

}  // extern "C"

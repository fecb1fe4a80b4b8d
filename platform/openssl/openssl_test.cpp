#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/openssl/client_context.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Maps() {
  std::ifstream in("/proc/self/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string EvpDigest(const EVP_MD* md, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  // In two pieces, so the state carries over between updates.
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size() / 2), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data() + data.size() / 2, data.size() - data.size() / 2), 1);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out, &n), 1);
  EVP_MD_CTX_free(ctx);
  return Hex(out, n);
}

// The answers are OpenSSL's, whatever the call.
TEST(OpenSsl, ComputesDigests) {
  EXPECT_EQ(EvpDigest(EVP_sha256(), "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(EvpDigest(EVP_sha512(), "abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(EvpDigest(EVP_sha256(), ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  unsigned char md[SHA256_DIGEST_LENGTH];
  std::string data(1 << 20, 'x');
  EXPECT_EQ(SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md), md);
  EXPECT_EQ(Hex(md, sizeof md), EvpDigest(EVP_sha256(), data));
}

// The library is opened by the first call, not at start: in a fresh process (the death-test
// child), libcrypto is mapped only once a digest is asked for.
TEST(OpenSsl, LoadedOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (Maps().find("libcrypto.so") != std::string::npos) std::_Exit(2);
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, md);
        std::_Exit(Maps().find("libcrypto.so.3") != std::string::npos && md[0] == 0xba ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A TLS context made by the shared libssl (as libcurl hands one to its context callback) takes
// certificates read through these functions; the store it holds is the one the context uses.
TEST(OpenSsl, CertificatesReachAContextOfTheSharedLibrary) {
  void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(ssl, nullptr) << dlerror();
  auto tls_method = reinterpret_cast<const SSL_METHOD* (*)()>(dlsym(ssl, "TLS_method"));
  auto ctx_new = reinterpret_cast<SSL_CTX* (*)(const SSL_METHOD*)>(dlsym(ssl, "SSL_CTX_new"));
  auto ctx_free = reinterpret_cast<void (*)(SSL_CTX*)>(dlsym(ssl, "SSL_CTX_free"));
  auto store_objects = reinterpret_cast<STACK_OF(X509_OBJECT) * (*)(const X509_STORE*)>(
      dlsym(ssl, "X509_STORE_get0_objects"));
  auto stack_num = reinterpret_cast<int (*)(const OPENSSL_STACK*)>(dlsym(ssl, "OPENSSL_sk_num"));
  ASSERT_TRUE(tls_method && ctx_new && ctx_free && store_objects && stack_num);

  SSL_CTX* ctx = ctx_new(tls_method());
  ASSERT_NE(ctx, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  ASSERT_NE(store, nullptr);
  int before = stack_num(reinterpret_cast<const OPENSSL_STACK*>(store_objects(store)));

  // A self-signed certificate, then bytes that are no PEM at all.
  static const char kPem[] =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBfjCCASOgAwIBAgIUPiDUetWl3SRNbogDUYr28Gw+ovIwCgYIKoZIzj0EAwIw\n"
      "FDESMBAGA1UEAwwJdGVzdC1yb290MB4XDTI2MTIxNzE4MTc1NloXDTQ2MTIxMjE4\n"
      "MTc1NlowFDESMBAGA1UEAwwJdGVzdC1yb290MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
      "AQcDQgAEe1oKFgkRTYNMLZl9B4J0WZJmCA/8rP9wjyRaCUMK6qthO0l+oc0y/lHA\n"
      "XaEYM8mVrRJcTS01p+lJJV/CmfbesKNTMFEwHQYDVR0OBBYEFPS1Z9NTK2k+iP58\n"
      "zLiS12wmOmWnMB8GA1UdIwQYMBaAFPS1Z9NTK2k+iP58zLiS12wmOmWnMA8GA1Ud\n"
      "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAI/eoryzxO5DD67zTGQGD4kO\n"
      "JGgBrE8b7/gdhH7G2npWAiEAqzsCXMnBJDn/4Z+NTXvOp5ZpIk8chPv6MJzgSzQ/\n"
      "OMc=\n"
      "-----END CERTIFICATE-----\n"
      "not a certificate\n";
  BIO* bio = BIO_new_mem_buf(kPem, sizeof kPem - 1);
  ASSERT_NE(bio, nullptr);
  int read = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    EXPECT_EQ(X509_STORE_add_cert(store, cert), 1);
    X509_free(cert);
    ++read;
  }
  ERR_clear_error();
  EXPECT_EQ(BIO_free(bio), 1);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(stack_num(reinterpret_cast<const OPENSSL_STACK*>(store_objects(store))), before + 1);
  ctx_free(ctx);
}

// A client context offered ahead goes to the first SSL_CTX_new asking for a client context, once;
// other methods and later callers get contexts of their own, and a second offer is not kept. A
// caller told a context is coming waits for it, and makes its own when none comes; a child of fork,
// where no context is being made, does not wait. Each row runs in a fresh process (the death-test
// child), where nothing was offered yet.
TEST(OpenSsl, ClientContextOfferedAhead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using platform::openssl::ExpectClientContext;
  using platform::openssl::OfferClientContext;
  auto fresh = [] { return SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()); };
  struct Case {
    const char* name;
    int (*run)(SSL_CTX* (*fresh)());
  };
  const Case cases[] = {
      {"taken once",
       [](SSL_CTX* (*fresh)()) {
         SSL_CTX* offered = fresh();
         OfferClientContext(offered);
         SSL_CTX* first = SSL_CTX_new(TLS_client_method());
         SSL_CTX* second = SSL_CTX_new(TLS_client_method());
         return first == offered && second && second != offered ? 0 : 1;
       }},
      {"not for another method",
       [](SSL_CTX* (*fresh)()) {
         SSL_CTX* offered = fresh();
         OfferClientContext(offered);
         SSL_CTX* server = SSL_CTX_new(TLS_server_method());
         SSL_CTX* client = SSL_CTX_new(TLS_client_method());
         return server && server != offered && client == offered ? 0 : 1;
       }},
      {"a second offer is dropped",
       [](SSL_CTX* (*fresh)()) {
         SSL_CTX* offered = fresh();
         OfferClientContext(offered);
         OfferClientContext(fresh());
         SSL_CTX* first = SSL_CTX_new(TLS_client_method());
         SSL_CTX* second = SSL_CTX_new(TLS_client_method());
         return first == offered && second != offered ? 0 : 1;
       }},
      {"waits for an expected one",
       [](SSL_CTX* (*fresh)()) {
         ExpectClientContext();
         SSL_CTX* offered = fresh();
         std::thread later([offered] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           OfferClientContext(offered);
         });
         SSL_CTX* got = SSL_CTX_new(TLS_client_method());
         later.join();
         return got == offered ? 0 : 1;
       }},
      {"none came",
       [](SSL_CTX* (*)()) {
         ExpectClientContext();
         std::thread later([] { OfferClientContext(nullptr); });
         SSL_CTX* got = SSL_CTX_new(TLS_client_method());
         later.join();
         return got ? 0 : 1;
       }},
      {"a child of fork does not wait for what the parent expects",
       [](SSL_CTX* (*)()) {
         ExpectClientContext();
         pid_t pid = ::fork();
         if (pid == 0) {
           ::alarm(5);  // the context the parent expects never reaches the child
           ::_exit(SSL_CTX_new(TLS_client_method()) ? 0 : 1);
         }
         OfferClientContext(nullptr);
         int status = 0;
         if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 2;
         return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::_Exit(c.run(fresh)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

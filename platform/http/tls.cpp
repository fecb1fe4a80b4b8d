/*
 * Turns PEM text into OpenSSL certificates and keys held behind shared pointers, and sorts
 * OpenSSL's verification errors into the client's own kinds. Pools and client certificates both
 * read their text through ReadCertificates, whose raw pointers carry one reference each that the
 * receiver must drop. Appending to a pool builds a new set instead of changing the shared one, so
 * copies are unaffected. A failed verification goes through ValidityFirst before VerifyErrorKind,
 * so that a wrong date outranks a missing issuer.
 */
#include "platform/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace platform::http {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

/// Every certificate of a PEM text, in order: blocks of other types, and certificate blocks
/// that do not parse, are passed over.
std::vector<X509*> ReadCertificates(std::string_view pem) {
  std::vector<X509*> out;
  // The memory BIO takes its length as an int, and reads pem in place without copying it.
  if (pem.empty() || pem.size() > std::size_t(INT32_MAX)) return out;
  Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      // d2i_X509 moves p past what it parsed, so p must end at data + len: a certificate followed
      // by stray bytes in its block is dropped. data itself stays put for the free below.
      if (X509* cert = d2i_X509(nullptr, &p, len); cert && p == data + len)
        out.push_back(cert);
      else
        X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text is itself a queued OpenSSL error, which a later call on this thread could
  // take for its own.
  ERR_clear_error();
  return out;
}

std::shared_ptr<CertPool::Certs> MakeCerts(const std::vector<X509*>& certs) {
  auto c = std::make_shared<CertPool::Certs>();
  c->store = X509_STORE_new();
  // Any certificate of the pool is a trust anchor, an intermediate or the server's own too.
  if (c->store) X509_STORE_set_flags(c->store, X509_V_FLAG_PARTIAL_CHAIN);
  for (X509* cert : certs) {
    // The set takes a reference of its own, which ~Certs drops; the caller still owns those it
    // passed in.
    X509_up_ref(cert);
    c->certs.push_back(cert);
    if (c->store) X509_STORE_add_cert(c->store, cert);
  }
  ERR_clear_error();  // a certificate added twice is no failure
  return c;
}

}  // namespace

CertPool::Certs::~Certs() {
  for (X509* c : certs) X509_free(c);
  if (store) X509_STORE_free(store);
}

TLSCertificate::Material::~Material() {
  for (X509* c : chain) X509_free(c);
  if (key) EVP_PKEY_free(key);
}

bool TLSCertificate::Material::Use(SSL* ssl) const {
  if (chain.empty() || !key) return false;
  STACK_OF(X509)* rest = sk_X509_new_null();
  if (!rest) return false;
  // The stack only borrows the pointers, hence sk_X509_free below and not a pop_free. The leaf
  // goes separately: a chain of three gives the leaf and a stack of two.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i]);
  bool ok = SSL_use_cert_and_key(ssl, chain.front(), key, rest, 1) == 1;
  sk_X509_free(rest);  // the call took references of its own
  ERR_clear_error();
  return ok;
}

CertPool::CertPool() : certs_(MakeCerts({})) {}

int CertPool::AppendPEM(std::string_view pem) {
  std::vector<X509*> added = ReadCertificates(pem);
  if (added.empty()) return 0;
  // Copies of this pool keep what they had.
  std::vector<X509*> all = certs_->certs;
  // The old pointers are borrowed from certs_, so MakeCerts must take its references before the
  // assignment lets the old set go. The references in added are then surplus and freed.
  all.insert(all.end(), added.begin(), added.end());
  certs_ = MakeCerts(all);
  for (X509* c : added) X509_free(c);
  return int(added.size());
}

std::size_t CertPool::Size() const { return certs_->certs.size(); }

errors::Result<TLSCertificate> TLSCertificate::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto m = std::make_shared<Material>();
  // From here Material owns the chain, and later the key, so each early return frees them.
  m->chain = ReadCertificates(cert_pem);
  if (m->chain.empty()) return errors::Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  for (X509* c : m->chain) m->chain_der.push_back(DerOf(c));
  if (!key_pem.empty()) {
    Bio bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
    // No passphrase callback: an encrypted key is not read.
    if (bio) m->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    ERR_clear_error();
  }
  if (!m->key) return errors::Fail(errors::New("tls: failed to find any PEM data in key input"));
  // The key is compared with the first certificate alone, so the leaf must lead the text.
  if (X509_check_private_key(m->chain.front(), m->key) != 1) {
    ERR_clear_error();
    return errors::Fail(errors::New("tls: private key does not match public key"));
  }
  TLSCertificate out;
  out.material_ = std::move(m);
  return out;
}

std::string DerOf(X509* cert) {
  // With p null, i2d_X509 allocates the buffer, which is the caller's to free.
  unsigned char* p = nullptr;
  int len = i2d_X509(cert, &p);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(p), std::size_t(len)) : std::string();
  OPENSSL_free(p);
  return out;
}

CertificateError::Kind VerifyErrorKind(int verify_error) {
  switch (verify_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CertificateError::Kind::kUnknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateError::Kind::kHostnameMismatch;
    default:
      return CertificateError::Kind::kOther;
  }
}

int ValidityFirst(X509* leaf, int verify_error) {
  if (verify_error == X509_V_OK || !leaf) return verify_error;
  // A self-signed leaf that ended yesterday arrives as X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT and
  // leaves as X509_V_ERR_CERT_HAS_EXPIRED, so its kind becomes kOther instead of
  // kUnknownAuthority.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) return X509_V_ERR_CERT_HAS_EXPIRED;
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) return X509_V_ERR_CERT_NOT_YET_VALID;
  return verify_error;
}

bool IsOutsideValidity(const errors::Error& err) {
  const auto* cert = errors::As<CertificateError>(err);
  // VerifyErrorKind has no case for the two date errors, so they carry kOther and the reason text
  // tells them apart.
  if (!cert || cert->kind() != CertificateError::Kind::kOther) return false;
  // The reasons are OpenSSL's texts of the two codes, as the verification gives them.
  return cert->reason() == X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED) ||
         cert->reason() == X509_verify_cert_error_string(X509_V_ERR_CERT_NOT_YET_VALID);
}

const std::vector<std::string>& TLSCertificate::Chain() const { return material_->chain_der; }

}  // namespace platform::http

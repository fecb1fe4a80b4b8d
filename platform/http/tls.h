#pragma once
// What the transport holds of root authorities and client certificates: OpenSSL's objects,
// shared by every copy of a pool or certificate.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace platform::http {

struct CertPool::Certs {
  /// The certificates, in the order added; a store holding them all.
  std::vector<X509*> certs;
  X509_STORE* store = nullptr;

  Certs() = default;
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  ~Certs();
};

struct TLSCertificate::Material {
  /// Leaf first.
  std::vector<X509*> chain;
  std::vector<std::string> chain_der;
  EVP_PKEY* key = nullptr;

  Material() = default;
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;
  ~Material();

  /// Puts the chain and key on ssl, for its handshake; false when OpenSSL refuses them.
  bool Use(SSL* ssl) const;
};

/// The certificate's DER bytes; empty when it cannot be encoded.
std::string DerOf(X509* cert);

/// What a verification error of OpenSSL (X509_V_ERR_…) says about the server's certificate.
CertificateError::Kind VerifyErrorKind(int verify_error);

/// The error to report for a chain whose verification failed with verify_error: the leaf's own
/// validity dates come first (X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID), as
/// OpenSSL does not check them once it finds no authority for a certificate that signs itself.
/// An expired certificate is never taken for one of an unknown authority, which other grounds
/// (a pinned thumbprint) may let in.
int ValidityFirst(X509* leaf, int verify_error);

/// Whether err is, or wraps, the CertificateError of a server certificate used outside its
/// validity dates (expired, or not yet valid).
bool IsOutsideValidity(const errors::Error& err);

}  // namespace platform::http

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

}  // namespace platform::http

/*
 * Builds X.509 certificates and EC keys with OpenSSL and hands them out as PEM text. Creating an
 * authority makes a self-signed pair, which the object keeps as its only state. Issuing a
 * certificate parses that pair again, generates a fresh key, then builds and signs a certificate
 * with the authority's key. The self-signed server path needs no authority. Failed steps that are
 * checked come back as errors carrying OpenSSL's queued reason.
 */
#include "platform/testing/server/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/fileio/fileio.h"

namespace platform::testing::server {

// An empty queue leaves the text "unknown error". The rest of the queue is cleared so that a later
// failure is not reported with a reason left over from this one.
errors::Error SslError(std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::Errorf("{}: {}", what, buf);
}

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Copies the text out, since the pointer refers to memory the BIO owns and frees. The length comes
// from the BIO because the data has no terminating zero.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

errors::Result<std::string> KeyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // Without a cipher or passphrase the key is written unencrypted, which lets Load read it back
  // without a prompt.
  if (!PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr))
    return errors::Fail(SslError("key"));
  return BioText(b.get());
}

errors::Result<std::string> CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), c)) return errors::Fail(SslError("certificate"));
  return BioText(b.get());
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is given for the authority key identifier, which is copied from the issuer's
  // certificate, and the subject for the subject key identifier, hashed from its public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

/// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
errors::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& cn,
                              const std::vector<std::string>& orgs, X509* issuer,
                              EVP_PKEY* issuer_key,
                              const std::vector<std::pair<int, std::string>>& exts,
                              Validity validity = {}) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the encoded serial positive within 16 bytes: a first byte of 0x9c
  // becomes 0x1c, where 0x9c would need a zero byte put before it.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.until);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& o : orgs)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer name is copied, so for a self-signed certificate the subject must already hold all
  // its entries here.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  // Runs after the public key is set, because a "hash" subject key identifier is computed from it.
  for (const auto& [nid, value] : exts)
    if (!AddExt(cert.get(), iss, nid, value))
      return errors::Fail(SslError("certificate extension"));
  // Signing comes last: the signature covers every field above, and a later change would
  // invalidate it.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) return errors::Fail(SslError("signing"));
  return cert;
}

errors::Result<Key> NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) return errors::Fail(SslError("key generation"));
  return k;
}

struct Loaded {
  Cert cert;
  Key key;
};

errors::Result<Loaded> Load(const KeyPair& kp) {
  // The BIOs read straight from the strings in kp, which must stay unchanged until both are
  // parsed.
  Bio cb(BIO_new_mem_buf(kp.cert_pem.data(), int(kp.cert_pem.size())));
  Bio kb(BIO_new_mem_buf(kp.key_pem.data(), int(kp.key_pem.size())));
  Loaded l{Cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)),
           Key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr))};
  if (!l.cert || !l.key) return errors::Fail(SslError("loading the authority"));
  return l;
}

errors::Result<KeyPair> PemPair(X509* cert, EVP_PKEY* key) {
  auto cp = CertPem(cert);
  auto kp = KeyPem(key);
  if (!cp) return errors::Fail(cp.error());
  if (!kp) return errors::Fail(kp.error());
  return KeyPair{*cp, *kp};
}

/// A new key and a certificate for it that it signs itself.
errors::Result<KeyPair> SelfSigned(const std::string& cn,
                                   const std::vector<std::pair<int, std::string>>& exts,
                                   Validity validity = {}) {
  auto key = NewKey();
  if (!key) return errors::Fail(key.error());
  auto cert = MakeCert(key->get(), cn, {}, nullptr, key->get(), exts, validity);
  if (!cert) return errors::Fail(cert.error());
  return PemPair(cert->get(), key->get());
}

/// The extensions of a server certificate for the names of san (none without).
std::vector<std::pair<int, std::string>> ServerExtensions(const std::string& san, bool issued) {
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  // Only issued certificates get this, as "keyid:always" needs an issuer with a subject key
  // identifier; the self-signed server certificate has none.
  if (issued) exts.emplace_back(NID_authority_key_identifier, "keyid:always");
  return exts;
}

// Each call makes a new key, so two certificates for the same name still differ in key and serial.
errors::Result<KeyPair> Issue(const KeyPair& ca, const std::string& cn,
                              const std::vector<std::string>& orgs,
                              const std::vector<std::pair<int, std::string>>& exts) {
  auto issuer = Load(ca);
  if (!issuer) return errors::Fail(issuer.error());
  auto key = NewKey();
  if (!key) return errors::Fail(key.error());
  auto cert = MakeCert(key->get(), cn, orgs, issuer->cert.get(), issuer->key.get(), exts);
  if (!cert) return errors::Fail(cert.error());
  return PemPair(cert->get(), key->get());
}

}  // namespace

errors::Result<TestPki> TestPki::Create(const std::string& ca_name) {
  // The subject key identifier is what issued certificates copy as their authority key identifier;
  // without it, issuing would fail at that extension.
  auto ca = SelfSigned(ca_name, {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                                 {NID_subject_key_identifier, "hash"}});
  if (!ca) return errors::Fail(ca.error());
  TestPki pki;
  pki.ca_ = *ca;
  return pki;
}

errors::Result<KeyPair> TestPki::IssueServer(
    const std::vector<std::string>& extra_dns_names) const {
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  // With "a.test" the list ends in "DNS:localhost,DNS:a.test". OpenSSL splits the text at commas,
  // so a name must not contain one.
  for (const auto& n : extra_dns_names) san += ",DNS:" + n;
  return Issue(ca_, "kube-standin", {}, ServerExtensions(san, true));
}

errors::Result<KeyPair> TestPki::IssueServerFor(const std::vector<std::string>& dns_names) const {
  std::string san;
  // The names "a.test" and "b.test" give "DNS:a.test,DNS:b.test" and the common name "a.test"; an
  // empty list gives no alternative names at all.
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  return Issue(ca_, dns_names.empty() ? "kube-standin" : dns_names.front(), {},
               ServerExtensions(san, true));
}

errors::Result<KeyPair> TestPki::SelfSignedServer(Validity validity) {
  return SelfSigned("self-signed-standin",
                    ServerExtensions("IP:127.0.0.1,IP:::1,DNS:localhost", false), validity);
}

errors::Result<KeyPair> TestPki::IssueClient(const std::string& common_name,
                                             const std::vector<std::string>& organizations) const {
  // Organizations become O entries ahead of the CN. The clientAuth usage means a peer that checks
  // purposes will not take this as a server certificate.
  return Issue(ca_, common_name, organizations,
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                {NID_ext_key_usage, "clientAuth"},
                {NID_authority_key_identifier, "keyid:always"}});
}

errors::Status WriteFile(const std::string& path, const std::string& text) {
  return fileio::WriteFile(path, text, fileio::FileMode::Exactly(0600));
}

}  // namespace platform::testing::server

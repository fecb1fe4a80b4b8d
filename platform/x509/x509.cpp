/*
 * Turns PEM text and DER bytes into plain records by way of OpenSSL. The bytes DecodePEM returns
 * for a certificate block can go straight to ParseCertificate, which copies names and times out of
 * the OpenSSL object and then frees it, so the record holds no pointer into it. OpenSSL keeps its
 * errors in a queue per thread, so leftovers are cleared here lest a later call report them as its
 * own.
 */
#include "platform/x509/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>

#include "platform/openssl/errors.h"

namespace platform::x509 {

namespace {

std::string Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    // Not a string type: its content bytes as they are.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), std::size_t(ASN1_STRING_length(s)));
  }
  std::string out(reinterpret_cast<char*>(utf8), std::size_t(n));
  OPENSSL_free(utf8);
  return out;
}

// OBJ_obj2txt returns the length of the whole text without its terminator, even if the buffer was
// too small. A text of 127 characters still fits buf; one of 128 does not, and is written again
// into a string of 129 bytes that is then cut back to 128.
std::string DottedOID(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n < 0) return "";
  if (std::size_t(n) < sizeof buf) return std::string(buf, std::size_t(n));
  std::string big(std::size_t(n) + 1, '\0');
  OBJ_obj2txt(big.data(), int(big.size()), obj, 1);
  big.resize(std::size_t(n));
  return big;
}

Name NameOf(const X509_NAME* n) {
  Name out;
  const int count = X509_NAME_entry_count(n);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    std::string value = Text(X509_NAME_ENTRY_get_data(e));
    // The value is copied here, as the switch below may move it away.
    out.names.push_back({DottedOID(obj), value});
    // Kinds kept in a list gather their values in order; the serial number and common name are
    // overwritten, so the last one stays. Other kinds appear in names alone.
    switch (OBJ_obj2nid(obj)) {
      case NID_countryName: out.country.push_back(std::move(value)); break;
      case NID_organizationName: out.organization.push_back(std::move(value)); break;
      case NID_organizationalUnitName: out.organizational_unit.push_back(std::move(value)); break;
      case NID_localityName: out.locality.push_back(std::move(value)); break;
      case NID_stateOrProvinceName: out.province.push_back(std::move(value)); break;
      case NID_streetAddress: out.street_address.push_back(std::move(value)); break;
      case NID_postalCode: out.postal_code.push_back(std::move(value)); break;
      case NID_serialNumber: out.serial_number = std::move(value); break;
      case NID_commonName: out.common_name = std::move(value); break;
      default: break;
    }
  }
  return out;
}

std::optional<gocompat::ZonedTime> TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  const std::int64_t days = gocompat::DaysFromCivil(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
  // The fields are in UTC, so no offset is applied: 2 January 1970, 01:00:00 gives 1 * 86400 +
  // 3600 = 90000.
  return gocompat::ZonedTime{days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0, 0};
}

}  // namespace

errors::Result<std::shared_ptr<const Certificate>> ParseCertificate(std::string_view der) {
  // d2i_X509 takes its length as a long, so a larger size is refused before the cast could change
  // it.
  if (der.size() > std::size_t(LONG_MAX)) return errors::Fail(errors::New("x509: malformed certificate"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) {
    const std::string reason = ::platform::openssl::TakeError();
    return errors::Fail(errors::New(reason.empty() ? "x509: malformed certificate" : "x509: malformed certificate: " + reason));
  }
  // Frees x, so each use must return at once and nothing may read x afterwards.
  auto fail = [&](std::string message) {
    X509_free(x);
    ERR_clear_error();
    return errors::Fail(errors::New(std::move(message)));
  };
  // d2i_X509 has moved p past the certificate it read; if p stops short of the end, bytes are left
  // over.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return fail("x509: trailing data");
  auto cert = std::make_shared<Certificate>();
  cert->raw = std::string(der);
  cert->subject = NameOf(X509_get_subject_name(x));
  cert->issuer = NameOf(X509_get_issuer_name(x));
  auto not_before = TimeOf(X509_get0_notBefore(x));
  auto not_after = TimeOf(X509_get0_notAfter(x));
  if (!not_before || !not_after) return fail("x509: malformed validity");
  cert->not_before = *not_before;
  cert->not_after = *not_after;
  X509_free(x);
  return cert;
}

std::optional<PEMBlock> DecodePEM(std::string_view text) {
  if (text.empty() || text.size() > std::size_t(INT_MAX)) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PEMBlock> out;
  // Only a successful read hands over the three buffers, which are the caller's to free once
  // copied.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out = PEMBlock{name, std::string(reinterpret_cast<char*>(data), std::size_t(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Text without a block leaves an error in the queue although this function reports it just as an
  // empty result.
  ERR_clear_error();
  return out;
}

}  // namespace platform::x509

#pragma once
// A host's TLS certificate in the shape the platform API gives certificate information, with
// thumbprints, the verification error met fetching it and the parsed certificate.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/gourl/url.h"
#include "platform/http/tls_conn.h"
#include "platform/slog/handler.h"
#include "platform/x509/x509.h"
#include "stratolink/oxla25/types/records/HostCertificateManagerCertificateInfo.gen.h"

namespace stratolink::object {

/// Certificate details of a host: filled from a certificate, PEM text, a TLS endpoint or the
/// host's certificate manager. A plain value; no lock.
struct HostCertificateInfo : ::stratolink::oxla25::types::HostCertificateManagerCertificateInfo {
  std::string ThumbprintSHA1;
  std::string ThumbprintSHA256;
  /// The verification error met fetching the certificate from a server.
  std::optional<::platform::errors::Error> Err;
  /// The certificate the record was built from.
  std::shared_ptr<const ::platform::x509::Certificate> Certificate;

  /// Takes names, validity and thumbprints from cert; Status "unknown" when it was empty.
  HostCertificateInfo& FromCertificate(std::shared_ptr<const ::platform::x509::Certificate> cert);
  /// FromCertificate on the first PEM block of pem, whatever its type ("failed to pem.Decode
  /// cert" without one; the parser's error for one that is no certificate). Unchanged on error.
  ::platform::errors::Result<HostCertificateInfo*> FromPEM(std::string_view pem);
  /// The certificate the server of u presents (port 443 unless u names one), under config (none:
  /// the defaults). A certificate that does not verify as untrusted (soap::IsCertificateUntrusted)
  /// or out of its validity dates is kept with its error in Err and Status "unknown"; one that
  /// does gets "good". Other connection errors leave the record unchanged.
  ::platform::errors::Status FromURL(const ::platform::gourl::URL& u, const ::platform::http::TLSConfig* config);

  /// The certificate's own names; else Subject / Issuer parsed, on every call.
  std::shared_ptr<const ::platform::x509::Name> SubjectName() const;
  std::shared_ptr<const ::platform::x509::Name> IssuerName() const;

  /// The aligned text report; the sink's write error. A value holding a control character or
  /// bytes that are no UTF-8 (a forged name, say) is shown quoted, so that it stays on its line.
  ::platform::errors::Status Write(::platform::slog::Writer& out) const;
  /// The JSON form: the certificate information's keys, "thumbprintSHA1", "thumbprintSHA256" and
  /// "err" (null, or the error's text).
  std::string MarshalJSON() const;

 private:
  std::shared_ptr<const ::platform::x509::Name> subjectName, issuerName;
};

/// The one-line text of a name: the e-mail attributes, "CN=" and the common name, then every
/// OU, O, L, ST and C value, joined by "," without escapes.
std::string fromName(const ::platform::x509::Name& name);
/// A name from that text: pieces split at "," and their first "="; keys lower-cased but not
/// trimmed; unknown keys and pieces without "=" skipped.
::platform::x509::Name toName(std::string_view text);

}  // namespace stratolink::object

#pragma once
// Trust in servers beyond the root authorities: certificate thumbprints known by host, and the
// verification hook that accepts a server the authorities do not vouch for when its certificate
// has the thumbprint known for its address.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace stratolink::oxla25::soap {

namespace errors = ::platform::errors;

/// "host:port" as written, ":443" added to a host without port.
std::string HostAddr(std::string_view host);
/// The one form of every spelling of a host and port that reaches the same server, which keys a
/// thumbprint map: a name lower-cased without its final dot; an IPv4 address however written
/// (one to four parts, each decimal, octal after a leading "0" or hex after "0x", as the HTTP
/// library reads it) as a dotted quad, an IPv4-mapped IPv6 address too; another IPv6 address
/// compressed, in lower case, in brackets; the port as a number, 443 when none is given. None for
/// a spelling that has no such form: a zone, an escape, bytes outside ASCII, an empty label, a
/// port that is no number up to 65535, or parts of digits that make no IPv4 address.
std::optional<std::string> HostKey(std::string_view host);

/// The certificate's (DER) SHA-256 digest as upper-case hex pairs joined by ":" (95 characters).
std::string ThumbprintSHA256(std::string_view der);
/// Its SHA-1 digest in the same form (59 characters); empty in FIPS-only mode (FIPSOnly()).
std::string ThumbprintSHA1(std::string_view der);
/// Whether thumbprint is exactly the certificate's SHA-256 thumbprint, or else its SHA-1 one
/// (never in FIPS-only mode).
bool ThumbprintMatches(std::string_view thumbprint, std::string_view der);

/// Whether err is, or wraps, a verification failure for an authority the client does not know
/// or a certificate for other names, or says "certificate is not trusted" or "certificate signed
/// by unknown authority" at its end.
bool IsCertificateUntrusted(const errors::Error& err);

/// A root-certificate file that held no certificate: "invalid certificate '<file>', cannot be
/// used as a trusted CA certificate".
class InvalidCACertificateError final : public errors::ErrorImpl {
 public:
  explicit InvalidCACertificateError(std::string file) : File(std::move(file)) {}
  std::string Message() const override {
    return "invalid certificate '" + File + "', cannot be used as a trusted CA certificate";
  }
  std::string File;
};

/// Thumbprints by host key (HostKey, and for a spelling without one the text as HostAddr gives
/// it, so that only that very text finds it); safe for concurrent use.
class Thumbprints {
 public:
  /// Stores thumbprint under the host's key; an empty thumbprint removes the entry.
  void Set(std::string_view host, std::string_view thumbprint);
  /// The thumbprint of the host's key, however the host is spelled; empty when none is known.
  std::string Get(std::string_view host) const;
  /// Whether some host has exactly this thumbprint.
  bool Known(std::string_view thumbprint) const;
  std::map<std::string, std::string> Entries() const;
  void Assign(std::map<std::string, std::string> entries);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> hosts_;
};

/// The verification hook of a client's transport: a server the standard verification refused
/// as untrusted is let in when its certificate has the thumbprint known in hosts for the address
/// dialled (without showing it the client certificate), refused with "host %q thumbprint does not
/// match %q" when another is known, and with the verification's own error when none is.
::platform::http::VerifyPeer ThumbprintVerifier(std::shared_ptr<const Thumbprints> hosts);
/// What that hook decides of peer when known (empty: none) is the thumbprint known for it.
errors::Result<::platform::http::PeerTrust> VerifyByThumbprint(
    std::string_view known, const ::platform::http::PeerCertificates& peer);

/// The virtual host that tunnel clients address, on kTunnelPort: STRATOLINK_TUNNEL_HOST when
/// set and not empty, else "stratolink-tunnel"; read on first use.
const std::string& TunnelHost();
inline constexpr std::string_view kTunnelPort = "8089";

}  // namespace stratolink::oxla25::soap

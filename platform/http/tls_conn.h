#pragma once
// One TLS connection of the client's own, outside the transport: made, verified and read for the
// server's certificates, then closed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace platform::http {

/// How a TLS connection is made and the server checked.
struct TLSConfig {
  /// Root authorities in place of the system's; none: the system's.
  std::optional<CertPool> root_cas;
  /// The name the certificate must be for (and the one sent by SNI); empty: the dialled host.
  std::string server_name;
  /// The first is shown to a server that asks for a client certificate.
  std::vector<TLSCertificate> certificates;
  /// Accept any server certificate.
  bool insecure_skip_verify = false;
  /// Time for the TCP connection, and for the TLS handshake once it stands.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

/// What a handshake established.
struct TLSConnectionState {
  /// The certificates the server sent, its own first, DER.
  std::vector<std::string> peer_certificates;
};

/// Connects to address ("host:port", an IPv6 host in brackets), makes the TLS handshake under
/// config and closes the connection again. A server certificate the verification refuses is a
/// CertificateError ("SSL certificate problem: …"); a connection or handshake that outlasts its
/// time fails with "… i/o timeout".
errors::Result<TLSConnectionState> HandshakeTLS(std::string_view address, const TLSConfig& config);

}  // namespace platform::http

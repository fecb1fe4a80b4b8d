#pragma once
// Certificates for tests, made on the spot: a certificate authority, a server certificate for
// 127.0.0.1 and localhost, and client certificates.

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::testing::server {

/// A certificate and its private key, both PEM.
/// An error for a failed OpenSSL call: what failed and the first queued OpenSSL reason.
errors::Error SslError(std::string_view what);

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

/// When a certificate is valid: from and until, in seconds from now.
struct Validity {
  long from = -3600;
  long until = 24 * 3600;
};

class TestPki {
 public:
  /// A new authority named `ca_name` (EC P-256 keys, valid from an hour ago for a day).
  static errors::Result<TestPki> Create(const std::string& ca_name = "test-ca");

  const KeyPair& ca() const { return ca_; }
  /// A server certificate valid for 127.0.0.1, ::1, localhost and `extra_dns_names`.
  errors::Result<KeyPair> IssueServer(const std::vector<std::string>& extra_dns_names = {}) const;
  /// A server certificate valid for `dns_names` alone (not for the loopback addresses).
  errors::Result<KeyPair> IssueServerFor(const std::vector<std::string>& dns_names) const;
  /// A self-signed server certificate valid for 127.0.0.1, ::1 and localhost, of no authority
  /// (Validity{-2 * 86400, -86400}: one that expired a day ago).
  static errors::Result<KeyPair> SelfSignedServer(Validity validity = {});
  /// A client certificate for user `common_name` in the groups `organizations`.
  errors::Result<KeyPair> IssueClient(const std::string& common_name,
                                      const std::vector<std::string>& organizations = {}) const;

 private:
  KeyPair ca_;
};

/// Puts a new file holding `text` at `path`, made with mode 0600 (never wider) and flushed to disk;
/// see fileio::WriteFile (a link or special file at path is refused, a failure leaves nothing new).
errors::Status WriteFile(const std::string& path, const std::string& text);

}  // namespace platform::testing::server

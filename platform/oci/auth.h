#pragma once
// Registry authentication: WWW-Authenticate challenges, basic credentials and bearer tokens
// from the registry's token endpoint, cached per (realm, service, scope) until they expire.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/oci/credentials.h"
#include "platform/oci/http.h"

namespace platform::oci {

struct Challenge {
  std::string scheme;                         ///< lower case: "basic", "bearer"
  std::map<std::string, std::string> params;  ///< names in lower case
};

/// Parses the value of a WWW-Authenticate header (one or more challenges).
std::vector<Challenge> ParseChallenges(std::string_view header);

/// Keeps what each registry host asked for and the tokens obtained for it.
class Authorizer {
 public:
  Authorizer(Transport& transport, CredentialFunc credentials);

  /// The Authorization header value for a request to host within scope, or empty when the host
  /// has not asked for authentication yet. May fetch a token.
  errors::Result<std::string> Header(std::string_view host, std::string_view registry,
                                     const std::vector<std::string>& scopes, bool insecure_tls);

  /// Every credential text this authorizer may have put into a request, in each form it took
  /// (passwords, the base64 of basic credentials, refresh and bearer tokens): what a registry's
  /// answer must not show.
  std::vector<std::string> SentSecrets();

  /// Records the challenges of a 401 answer. Returns false when nothing new can be tried (the
  /// same challenge was already answered with fresh credentials).
  bool OnUnauthorized(std::string_view host, const HttpResponse& response,
                      const std::vector<std::string>& scopes);

 private:
  struct Token {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  errors::Result<Credential> CredentialFor(std::string_view registry);
  errors::Result<Token> FetchToken(const Challenge& c, const Credential& cred,
                                   const std::vector<std::string>& scopes, bool insecure_tls);
  static std::string TokenKey(const Challenge& c, const std::vector<std::string>& scopes);

  Transport& transport_;
  CredentialFunc credentials_;
  std::mutex mu_;
  std::map<std::string, Challenge> challenges_;  // by host
  std::map<std::string, Token> tokens_;          // by TokenKey
  std::map<std::string, Credential> creds_;      // by registry name
};

/// Sentinel of refused authentication (401 after the credentials were offered).
extern const errors::Error ErrUnauthorized;

/// "Basic <base64(user:pass)>".
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace platform::oci

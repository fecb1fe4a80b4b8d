/*
 * Answers the authentication challenges of registries. OnUnauthorized records the challenge of a
 * 401 per host and tells whether another try is worthwhile; Header then turns the recorded
 * challenge into an Authorization value, fetching a bearer token from the challenge's realm when
 * none is cached. Credentials, challenges and tokens are kept in maps guarded by mu_, which is
 * released during the credential callback and the token request. Until a host has sent a
 * challenge, its requests get no header.
 */
#include "platform/oci/auth.h"
#include "platform/curl/easy.h"
#include "platform/gocompat/base64.h"
#include "platform/gocompat/strings.h"

#include <nlohmann/json.hpp>

#include "platform/gocompat/strconv.h"

namespace platform::oci {

const errors::Error ErrUnauthorized = errors::New("unauthorized");

namespace {

// Used when the answer gives no positive expires_in. With the margin of a tenth taken off, such a
// token is reused for 54 seconds.
constexpr auto kDefaultTokenLifetime = std::chrono::seconds(60);


// The token characters of HTTP plus '/'. Since '=', ',' and the quote are not among them, they end
// a name or an unquoted value. The cast is needed because isalnum is undefined for negative char
// values.
bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}


}  // namespace

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + gocompat::Base64Encode(plain);
}

std::vector<Challenge> ParseChallenges(std::string_view h) {
  std::vector<Challenge> out;
  size_t i = 0, n = h.size();
  auto skip_ws = [&] {
    while (i < n && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < n && IsTokenChar(h[i])) ++i;
    return h.substr(start, i - start);
  };
  while (true) {
    skip_ws();
    if (i >= n) break;
    std::string_view scheme = token();
    // A character that can start no scheme ends the parsing; the challenges read so far are kept.
    // Without this stop the loop would not advance.
    if (scheme.empty()) break;
    Challenge c{gocompat::ToLower(scheme), {}};
    // Parameters until the next bare token (which starts another challenge).
    while (true) {
      skip_ws();
      size_t save = i;
      std::string_view key = token();
      while (i < n && h[i] == ' ') ++i;
      if (key.empty() || i >= n || h[i] != '=') {
        // No '=' follows, so the word is the next scheme. Stepping back lets the outer loop read
        // it again.
        i = save;
        break;
      }
      ++i;
      while (i < n && h[i] == ' ') ++i;
      std::string value;
      if (i < n && h[i] == '"') {
        ++i;
        while (i < n && h[i] != '"') {
          // A backslash takes the next character literally, so an escaped quote does not end the
          // value. An unclosed quote runs to the end of the header.
          if (h[i] == '\\' && i + 1 < n) ++i;
          value += h[i++];
        }
        if (i < n) ++i;
      } else {
        value = std::string(token());
      }
      // Names are lowered for lookup, values kept as sent. A repeated name takes the last value.
      c.params[gocompat::ToLower(key)] = std::move(value);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Authorizer::Authorizer(Transport& transport, CredentialFunc credentials)
    : transport_(transport), credentials_(std::move(credentials)) {}

// Gives the registry's credential, asking the callback when none is cached. An empty credential is
// cached too, so anonymous use asks once; a failure is not, so the next call asks again. Threads
// that arrive together may both ask, and the later answer is kept.
errors::Result<Credential> Authorizer::CredentialFor(std::string_view registry) {
  {
    std::lock_guard lock(mu_);
    if (auto it = creds_.find(std::string(registry)); it != creds_.end()) return it->second;
  }
  Credential c;
  if (credentials_) {
    auto r = credentials_(registry);
    if (!r)
      return errors::Fail(
          errors::Errorf("credentials for {}: {}", gocompat::Quote(registry), r.error()));
    c = *r;
  }
  std::lock_guard lock(mu_);
  creds_[std::string(registry)] = c;
  return c;
}

// Joins realm, service and scopes by newlines. Scopes count in the order given, so the same set in
// another order gets a token of its own.
std::string Authorizer::TokenKey(const Challenge& c, const std::vector<std::string>& scopes) {
  std::string key = c.params.count("realm") ? c.params.at("realm") : "";
  key += '\n';
  key += c.params.count("service") ? c.params.at("service") : "";
  for (const auto& s : scopes) key += "\n" + s;
  return key;
}

errors::Result<Authorizer::Token> Authorizer::FetchToken(const Challenge& c, const Credential& cred,
                                                         const std::vector<std::string>& scopes,
                                                         bool insecure_tls) {
  auto realm_it = c.params.find("realm");
  if (realm_it == c.params.end() || realm_it->second.empty())
    return errors::Fail(errors::New("bearer challenge without a realm"));
  const std::string& realm = realm_it->second;
  std::string service = c.params.count("service") ? c.params.at("service") : "";
  std::string scheme = UrlScheme(realm);
  // A challenge that answers sent credentials may echo them in its realm.
  const std::vector<std::string> secrets = SentSecrets();
  if (scheme != "https" && scheme != "http")
    return errors::Fail(
        errors::Errorf("token realm {} is not an HTTP URL",
                       gocompat::Quote(curl::MaskSecrets(realm, secrets), kMaxShownText)));
  // Messages about the token request show this masked host instead of the realm, whose query could
  // carry more.
  const std::string shown_host = ShownText(curl::MaskSecrets(UrlHost(realm), secrets));

  HttpRequest req;
  req.insecure_tls = insecure_tls;
  // A ready registry token needs no request. Its zero expiry is what Header takes as "does not
  // expire".
  if (!cred.registry_token.empty()) return Token{cred.registry_token, {}};
  if (!cred.identity_token.empty()) {
    // OAuth2 refresh-token grant.
    req.method = "POST";
    req.url = realm;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = "grant_type=refresh_token&client_id=ozv&service=" + QueryEscape(service) +
               "&refresh_token=" + QueryEscape(cred.identity_token);
    for (const auto& s : scopes) req.body += "&scope=" + QueryEscape(s);
  } else {
    req.url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
    req.url += "service=" + QueryEscape(service);
    for (const auto& s : scopes) req.url += "&scope=" + QueryEscape(s);
    if (!cred.username.empty() || !cred.password.empty())
      req.headers.emplace_back("Authorization", BasicAuthorization(cred.username, cred.password));
  }
  auto resp = transport_.Do(req, nullptr);
  if (!resp) return errors::Fail(errors::Errorf("fetching token: {}", resp.error()));
  if (resp->status == 401 || resp->status == 403)
    return errors::Fail(errors::Errorf("fetching token from {}: {}: status {}", shown_host,
                                       ErrUnauthorized, resp->status));
  if (resp->status != 200)
    return errors::Fail(errors::Errorf("fetching token from {}: unexpected status {}",
                                       shown_host, resp->status));
  try {
    auto j = nlohmann::json::parse(resp->body);
    // Servers name the token "token" or, after OAuth2, "access_token". A member of the wrong type
    // makes value() throw, which the catch below reports like unreadable JSON.
    std::string token = j.value("token", "");
    if (token.empty()) token = j.value("access_token", "");
    if (token.empty())
      return errors::Fail(
          errors::Errorf("fetching token from {}: no token in the answer", shown_host));
    auto lifetime = std::chrono::seconds(j.value("expires_in", int64_t{0}));
    if (lifetime.count() <= 0) lifetime = kDefaultTokenLifetime;
    // Renew a little early so that a token never expires in flight.
    auto margin = std::min<std::chrono::seconds>(lifetime / 10, std::chrono::seconds(10));
    return Token{token, std::chrono::steady_clock::now() + lifetime - margin};
  } catch (const std::exception&) {
    return errors::Fail(
        errors::Errorf("fetching token from {}: answer is not a token document", shown_host));
  }
}

// Gives the Authorization value for a request, or an empty text when it should go without one: no
// challenge known for the host, basic without credentials, or another scheme.
errors::Result<std::string> Authorizer::Header(std::string_view host, std::string_view registry,
                                               const std::vector<std::string>& scopes,
                                               bool insecure_tls) {
  Challenge c;
  {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(std::string(host));
    if (it == challenges_.end()) return std::string();
    // Copied, because another thread may replace the entry once the lock is released.
    c = it->second;
  }
  auto cred = CredentialFor(registry);
  if (!cred) return errors::Fail(cred.error());
  if (c.scheme == "basic") {
    if (cred->username.empty() && cred->password.empty()) return std::string();
    return BasicAuthorization(cred->username, cred->password);
  }
  if (c.scheme != "bearer") return std::string();
  std::string key = TokenKey(c, scopes);
  {
    std::lock_guard lock(mu_);
    if (auto it = tokens_.find(key); it != tokens_.end()) {
      if (it->second.expires == std::chrono::steady_clock::time_point{} ||
          it->second.expires > std::chrono::steady_clock::now())
        return "Bearer " + it->second.value;
      tokens_.erase(it);
    }
  }
  // Fetched without the lock, which FetchToken takes itself through SentSecrets. Two threads may
  // fetch the same token; the later one stays cached.
  auto token = FetchToken(c, *cred, scopes, insecure_tls);
  if (!token) return errors::Fail(token.error());
  std::lock_guard lock(mu_);
  tokens_[key] = *token;
  return "Bearer " + token->value;
}

// Lists what error texts must not show. The base64 pair is included because that is the form a
// basic header carries, and a server could echo it.
std::vector<std::string> Authorizer::SentSecrets() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [registry, c] : creds_) {
    if (!c.username.empty() || !c.password.empty())
      out.push_back(gocompat::Base64Encode(c.username + ":" + c.password));
    out.insert(out.end(), {c.password, c.identity_token, c.registry_token});
  }
  for (const auto& [key, token] : tokens_) out.push_back(token.value);
  return out;
}

// Records the challenge of a 401 and gives true when a retry may fare better. A first or changed
// challenge does; a repeated one does if a cached token can be dropped. Header caches no token for
// basic, so refused basic credentials give false.
bool Authorizer::OnUnauthorized(std::string_view host, const HttpResponse& response,
                                const std::vector<std::string>& scopes) {
  // Bearer wins over basic in whatever order they come. Of several bearer challenges the last is
  // taken, of several basic ones the first.
  std::optional<Challenge> chosen;
  for (const auto& h : response.Headers("www-authenticate"))
    for (auto& c : ParseChallenges(h))
      if (c.scheme == "bearer" || (c.scheme == "basic" && !chosen)) chosen = c;
  if (!chosen) return false;
  std::lock_guard lock(mu_);
  auto it = challenges_.find(std::string(host));
  // The parameters are compared as a whole, so a challenge that differs just in its scope counts
  // as new, although TokenKey does not look at that parameter.
  bool known = it != challenges_.end() && it->second.scheme == chosen->scheme &&
               it->second.params == chosen->params;
  if (known) {
    // Already answered this challenge: a cached token may be stale (dropped, try once more);
    // fresh credentials were refused.
    auto tok = tokens_.find(TokenKey(*chosen, scopes));
    if (tok != tokens_.end()) {
      tokens_.erase(tok);
      return true;
    }
    return false;
  }
  challenges_[std::string(host)] = *chosen;
  return true;
}

}  // namespace platform::oci

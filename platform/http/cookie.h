#pragma once
// HTTP cookies (RFC 6265): "Set-Cookie" fields read leniently (attributes with invalid values are
// skipped, a cookie with an invalid name or value is dropped), and an in-memory jar without a
// public-suffix list. The jar is safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gourl/url.h"

namespace platform::http {

using Clock = std::chrono::system_clock;

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  /// From "Expires"; none when absent or unparsable.
  std::optional<Clock::time_point> expires;
  /// 0: no "Max-Age"; below 0: "Max-Age" of 0 or less (delete now); else seconds.
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  std::string same_site;

  bool operator==(const Cookie&) const = default;
};

/// The cookie of one "Set-Cookie" field; none when its name or value is invalid.
std::optional<Cookie> ParseSetCookie(std::string_view line);

/// The "Cookie" field for cookies: "a=1; b=2" (values with a blank or a comma in double quotes).
std::string CookieHeader(const std::vector<Cookie>& cookies);

/// The jar keeps at most this many cookies per domain and in all (RFC 6265, section 6.1); past
/// either, expired cookies go first, then the least recently sent (the oldest set first).
inline constexpr std::size_t kMaxCookiesPerDomain = 50;
inline constexpr std::size_t kMaxCookies = 3000;
/// A cookie whose name and value take more bytes is not kept.
inline constexpr std::size_t kMaxCookieBytes = 4096;

class CookieJar {
 public:
  /// now: the clock that expiry is measured against.
  explicit CookieJar(std::function<Clock::time_point()> now = Clock::now);

  /// Stores the cookies that a response from url set, by RFC 6265's rules: a cookie without
  /// "Domain" belongs to the host only; a "Domain" must be the host or a parent of it with a dot
  /// in it (none for IP addresses); an expired cookie removes the one it names. Only http and
  /// https URLs keep cookies.
  void SetCookies(const gourl::URL& url, const std::vector<Cookie>& cookies);
  /// The cookies to send to url (name and value only): longest path first, then oldest first.
  /// Secure cookies go to https only.
  std::vector<Cookie> Cookies(const gourl::URL& url);

 private:
  struct Entry {
    Cookie cookie;  ///< domain lower-cased, path set
    bool host_only = false;
    bool persistent = false;
    Clock::time_point expires;
    Clock::time_point created;
    uint64_t seq = 0;
    /// The order of the last sending (or setting): larger is more recent.
    uint64_t used = 0;
  };
  using Bucket = std::map<std::string, Entry>;

  /// Brings the domain's bucket, then the whole jar, back within the caps.
  void Evict(const std::string& domain, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  uint64_t next_seq_ = 0;
  uint64_t next_use_ = 0;
  std::size_t count_ = 0;
  /// By domain, then by "path;name".
  std::map<std::string, Bucket> entries_;
};

}  // namespace platform::http

/*
 * Parses a "Set-Cookie" line into a Cookie, renders cookies as a "Cookie" value, and keeps a jar
 * of entries bucketed by domain. SetCookies works out an entry's domain, path and expiry, stores
 * or removes it, and calls Evict after a store; Cookies walks the buckets, drops what has expired,
 * then filters and sorts the rest. Both hold mu_ while they touch the entries, and Evict relies on
 * that lock instead of taking it. count_ must move with every insertion and erasure, because the
 * cap on the whole jar is checked against it alone.
 */
#include "platform/http/cookie.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/gocompat/strings.h"
#include "platform/http/internal.h"

namespace platform::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Quotes come off only as a pair: "abc" in quotes gives abc, while a value with just an opening
// quote keeps it and fails the byte check. The size test keeps a lone quote from counting as both
// ends.
std::optional<std::string> ParseCookieValue(std::string_view raw, bool allow_quotes) {
  if (allow_quotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (!ValidCookieValueByte(c)) return std::nullopt;
  return std::string(raw);
}

// "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT".
std::optional<Clock::time_point> ParseExpires(std::string_view v) {
  std::string s(v);
  // With dashes turned to blanks, one format reads both spellings of the date.
  std::replace(s.begin(), s.end(), '-', ' ');
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // strptime stops before the zone, which must be one to five capitals. The letters shift nothing,
  // since timegm reads the fields as UTC.
  std::string_view zone = gocompat::TrimSpace(end);
  if (zone.empty() || zone.size() > 5) return std::nullopt;
  for (char c : zone)
    if (!(c >= 'A' && c <= 'Z')) return std::nullopt;
  return Clock::from_time_t(timegm(&tm));
}

bool IsIP(std::string_view host) {
  // A colon is taken as the mark of an IPv6 address, so the host must come without its port.
  if (host.find(':') != std::string_view::npos) return true;
  int parts = 0;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    std::string_view p = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The directory of the request path: "/sdk/x" gives "/sdk", and "/sdk" gives "/".
std::string DefaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t i = path.rfind('/');
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

bool PathMatch(std::string_view request, std::string_view cookie) {
  if (request == cookie) return true;
  if (!request.starts_with(cookie)) return false;
  // The prefix must end at a segment border: "/sdk" covers "/sdk/x" but not "/sdkx". Here request
  // is longer than cookie, so the index is in range; cookie must not be empty, which SetCookies
  // ensures by storing only paths that begin with a slash.
  return cookie.back() == '/' || request[cookie.size()] == '/';
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t semi = line.find(';', start);
    parts.push_back(gocompat::TrimSpace(line.substr(start, semi == std::string_view::npos ? semi : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string_view first = parts.front();
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = gocompat::TrimSpace(first.substr(0, eq));
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  auto value = ParseCookieValue(first.substr(eq + 1), true);
  if (!value) return std::nullopt;
  Cookie c;
  c.name = std::string(name);
  c.value = *value;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) continue;
    size_t e = part.find('=');
    // Without an equals sign e is npos and substr takes the whole part, which is how a bare
    // "Secure" is recognised.
    std::string attr = gocompat::ToLower(part.substr(0, e));
    auto val = ParseCookieValue(e == std::string_view::npos ? std::string_view() : part.substr(e + 1), false);
    if (!val) continue;
    if (attr == "samesite") {
      c.same_site = *val;
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.http_only = true;
    } else if (attr == "domain") {
      c.domain = *val;
    } else if (attr == "max-age") {
      int64_t secs = 0;
      auto [p, ec] = std::from_chars(val->data(), val->data() + val->size(), secs);
      // The whole value must be a number: "10x", an empty value and one too large for int64_t
      // leave max_age as it was. So does "05", while a plain "0" passes.
      if (ec != std::errc() || p != val->data() + val->size() || (secs != 0 && (*val)[0] == '0')) continue;
      // Zero already stands for an absent "Max-Age", so a received 0 has to become -1.
      c.max_age = secs <= 0 ? -1 : secs;
    } else if (attr == "expires") {
      c.expires = ParseExpires(*val);
    } else if (attr == "path") {
      c.path = *val;
    }
  }
  return c;
}

std::string CookieHeader(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const Cookie& c : cookies) {
    if (!out.empty()) out += "; ";
    out += c.name;
    out += '=';
    if (c.value.find_first_of(" ,") != std::string::npos)
      out += '"' + c.value + '"';
    else
      out += c.value;
  }
  return out;
}

// The clock is called with mu_ held, so it must not call back into the jar.
CookieJar::CookieJar(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void CookieJar::SetCookies(const gourl::URL& url, const std::vector<Cookie>& cookies) {
  if (url.scheme != "http" && url.scheme != "https") return;
  std::string host = internal::HostOf(url.host);
  if (host.empty()) return;
  std::string def_path = DefaultPath(url.path);
  std::lock_guard lock(mu_);
  // One reading serves the whole batch, so new cookies of one response share their creation time
  // and seq alone orders them.
  Clock::time_point now = now_();
  for (const Cookie& c : cookies) {
    if (c.name.size() + c.value.size() > kMaxCookieBytes) continue;
    Entry e;
    e.cookie.name = c.name;
    e.cookie.value = c.value;
    e.cookie.path = c.path.empty() || c.path.front() != '/' ? def_path : c.path;
    // Domain and kind: a host-only cookie without "Domain", else a domain the host lies in.
    if (c.domain.empty()) {
      e.cookie.domain = host;
      e.host_only = true;
    } else {
      std::string domain = gocompat::ToLower(c.domain);
      // ".Example.com" ends up as "example.com". A lone dot becomes empty here, so the emptiness
      // test must follow.
      if (domain.front() == '.') domain.erase(0, 1);
      if (domain.empty() || domain.front() == '.' || domain.back() == '.') continue;
      // A dotted tail of an address is no parent domain: "0.0.1" must not match 127.0.0.1. Only
      // the identical address is accepted, and the entry stays host-only.
      if (IsIP(host)) {
        if (domain != host) continue;
        e.host_only = true;
      } else if (domain != host && !internal::HasDotSuffix(host, domain)) {
        continue;
      }
      e.cookie.domain = domain;
    }
    std::string key = e.cookie.path + ";" + e.cookie.name;
    // This may create an empty bucket, which the removal branch below erases again.
    auto& bucket = entries_[e.cookie.domain];
    bool remove = false;
    // "Max-Age" is looked at first and so outranks "Expires": with a positive "Max-Age", a past
    // "Expires" does not remove the cookie.
    if (c.max_age < 0) {
      remove = true;
    } else if (c.max_age > 0) {
      e.expires = now + std::chrono::seconds(c.max_age);
      e.persistent = true;
    } else if (c.expires) {
      if (*c.expires <= now) remove = true;
      e.expires = *c.expires;
      e.persistent = true;
    }
    if (remove) {
      count_ -= bucket.erase(key);
      if (bucket.empty()) entries_.erase(e.cookie.domain);
      continue;
    }
    e.cookie.secure = c.secure;
    e.cookie.http_only = c.http_only;
    e.cookie.same_site = c.same_site;
    auto old = bucket.find(key);
    if (old != bucket.end()) {
      // A replacement keeps its creation time and number, and so its place in the order of
      // sending.
      e.created = old->second.created;
      e.seq = old->second.seq;
    } else {
      e.created = now;
      e.seq = next_seq_++;
      ++count_;
    }
    // Setting counts as use, so Evict finds the new entry the most recent and picks others first.
    e.used = next_use_++;
    // The name is copied because e is moved from on the next line, before Evict needs it.
    const std::string domain = e.cookie.domain;
    bucket[key] = std::move(e);
    Evict(domain, now);
  }
}

// Runs after every single store, so each cap is exceeded by one entry at most and each loop below
// removes at most one. Expired entries are dropped only once a cap is exceeded.
void CookieJar::Evict(const std::string& domain, Clock::time_point now) {
  auto drop_expired = [&](Bucket& bucket) {
    for (auto it = bucket.begin(); it != bucket.end();) {
      if (it->second.persistent && it->second.expires <= now) {
        it = bucket.erase(it);
        --count_;
      } else {
        ++it;
      }
    }
  };
  // The least recently used entry of a bucket.
  auto stalest = [](Bucket& bucket) {
    return std::min_element(bucket.begin(), bucket.end(),
                            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  };
  if (auto it = entries_.find(domain); it != entries_.end() && it->second.size() > kMaxCookiesPerDomain) {
    drop_expired(it->second);
    while (it->second.size() > kMaxCookiesPerDomain) {
      it->second.erase(stalest(it->second));
      --count_;
    }
  }
  if (count_ <= kMaxCookies) return;
  for (auto& [name, bucket] : entries_) drop_expired(bucket);
  while (count_ > kMaxCookies) {
    Bucket* from = nullptr;
    Bucket::iterator victim;
    for (auto& [name, bucket] : entries_) {
      // Buckets can be empty after drop_expired or an earlier Cookies call; stalest would then
      // return end(), which must not be dereferenced.
      if (bucket.empty()) continue;
      auto cand = stalest(bucket);
      if (!from || cand->second.used < victim->second.used) {
        from = &bucket;
        victim = cand;
      }
    }
    from->erase(victim);
    --count_;
  }
  std::erase_if(entries_, [](const auto& kv) { return kv.second.empty(); });
}

std::vector<Cookie> CookieJar::Cookies(const gourl::URL& url) {
  if (url.scheme != "http" && url.scheme != "https") return {};
  std::string host = internal::HostOf(url.host);
  if (host.empty()) return {};
  bool https = url.scheme == "https";
  std::string path = url.path.empty() ? "/" : url.path;
  // Pointers to map entries stay valid while others are erased, and an expired entry is erased
  // before it could be collected.
  std::vector<Entry*> found;
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  for (auto& [domain, bucket] : entries_) {
    for (auto it = bucket.begin(); it != bucket.end();) {
      Entry& e = it->second;
      if (e.persistent && e.expires <= now) {
        it = bucket.erase(it);
        --count_;
        continue;
      }
      // A host-only cookie needs the exact host; one set with a "Domain" also reaches the hosts
      // below it.
      bool domain_match = host == domain || (!e.host_only && internal::HasDotSuffix(host, domain));
      if (domain_match && PathMatch(path, e.cookie.path) && (https || !e.cookie.secure)) found.push_back(&e);
      ++it;
    }
  }
  // seq settles equal creation times, which std::sort, not being stable, would leave in no fixed
  // order.
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
    if (a->cookie.path.size() != b->cookie.path.size()) return a->cookie.path.size() > b->cookie.path.size();
    if (a->created != b->created) return a->created < b->created;
    return a->seq < b->seq;
  });
  std::vector<Cookie> out;
  out.reserve(found.size());
  for (Entry* e : found) {
    // Numbers are given in sending order, so among cookies sent together the first in the list
    // becomes the first candidate for eviction.
    e->used = next_use_++;
    Cookie& c = out.emplace_back();
    c.name = e->cookie.name;
    c.value = e->cookie.value;
  }
  return out;
}

}  // namespace platform::http

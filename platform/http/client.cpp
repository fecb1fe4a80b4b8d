#include "platform/gocompat/strings.h"
#include "platform/http/internal.h"
#include "platform/http/http.h"

namespace platform::http {

namespace {

/// Location resolved against the URL of the request that it answers.
std::string ResolveLocation(const gourl::URL& base, std::string_view location) {
  auto loc = gourl::Parse(location);
  if (loc && !loc->scheme.empty()) return std::string(location);
  std::string origin = base.scheme + "://" + base.host;
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  if (location.starts_with("?")) return origin + (base.path.empty() ? "/" : base.path) + std::string(location);
  std::string dir = base.path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  return origin + dir + std::string(location);
}

}  // namespace

Client::Client() : transport(std::make_shared<Transport>()), jar(std::make_shared<CookieJar>()) {}

Client::Client(std::shared_ptr<Transport> t, std::shared_ptr<CookieJar> j) : transport(std::move(t)), jar(std::move(j)) {}

errors::Status Client::Do(const context::Context& ctx, Request req, const Handler& handler) const {
  Header base_header = req.header;
  const std::string first_method = req.method;
  for (int hops = 0;; ++hops) {
    auto url = gourl::Parse(req.url);
    if (!url) return errors::Fail(url.error());
    req.header = base_header;
    if (jar) {
      if (auto cookies = jar->Cookies(*url); !cookies.empty()) {
        std::string value = CookieHeader(cookies);
        if (std::string own = req.header.Get("Cookie"); !own.empty()) value = own + "; " + value;
        req.header.Set("Cookie", value);
      }
    }
    std::optional<Request> next;
    auto st = transport->RoundTrip(ctx, req, [&](Response& resp) -> errors::Status {
      if (jar) {
        if (auto set = resp.Cookies(); !set.empty()) jar->SetCookies(*url, set);
      }
      int code = resp.status_code;
      std::string location = resp.header.Get("Location");
      bool redirect = req.follow_redirects && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                      !location.empty();
      if (!redirect) return handler(resp);
      Request again;
      again.url = ResolveLocation(*url, location);
      if (code == 307 || code == 308) {
        again.method = req.method;
        if (req.body) {
          // A body that cannot be made again ends the chain here: the caller gets the 3xx.
          if (!req.get_body) return handler(resp);
          again.body = req.get_body();
          again.get_body = req.get_body;
          again.content_length = req.content_length;
        }
      } else {
        again.method = req.method == "GET" || req.method == "HEAD" ? req.method : "GET";
      }
      next = std::move(again);
      return {};
    });
    if (!st) return st;
    if (!next) return {};
    if (hops + 1 >= max_redirects)
      return errors::Fail(errors::Error(std::make_shared<gourl::Error>(
          internal::OpName(first_method), gourl::Redacted(next->url), errors::Errorf("stopped after {} redirects", max_redirects))));
    auto to = gourl::Parse(next->url);
    if (!to) return errors::Fail(errors::Error(std::make_shared<gourl::Error>(internal::OpName(first_method), next->url, to.error())));
    // Credentials stay with the host they were meant for (and its subdomains).
    std::string from_host = internal::HostOf(url->host), to_host = internal::HostOf(to->host);
    Header carried = base_header;
    if (to_host != from_host && !internal::HasDotSuffix(to_host, from_host))
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) carried.Del(name);
    if (!next->body) {
      carried.Del("Content-Type");
      carried.Del("Content-Length");
    }
    if (!(url->scheme == "https" && to->scheme == "http")) {
      gourl::URL ref = *url;
      ref.user.reset();
      ref.fragment.clear();
      ref.raw_fragment.clear();
      carried.Set("Referer", ref.scheme + "://" + ref.host + (ref.path.empty() ? "/" : ref.raw_path.empty() ? ref.path : ref.raw_path) +
                                 (ref.raw_query.empty() ? "" : "?" + ref.raw_query));
    }
    req = std::move(*next);
    base_header = std::move(carried);
  }
}

}  // namespace platform::http

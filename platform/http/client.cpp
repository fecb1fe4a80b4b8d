/*
 * Sends requests and follows the redirects that answer them, with cookies and headers carried from
 * hop to hop. Send is a loop: each turn adds the jar's cookies, gives the request to the
 * transport, stores the cookies that come back, and then either returns the response or builds the
 * next request from its Location. Do wraps Send for callers with a handler and closes the response
 * for them. Where Send gives up on a redirect with an error, it closes the response first; a
 * response it returns is still open.
 */
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {

namespace {

/// A Location as an error shows it: quoted, at most its first kMaxShownHeaderValue bytes.
std::string ShownLocation(std::string_view location) {
  return gocompat::Quote(gourl::Redacted(location), kMaxShownHeaderValue);
}

/// Location resolved against the URL of the request that it answers; an error for one that is
/// no URL (an absolute one the parser refuses is not taken for a relative path).
errors::Result<std::string> ResolveLocation(const gourl::URL& base, std::string_view location) {
  auto loc = gourl::Parse(location);
  if (!loc) {
    // Only the cause of a gourl::Error is used, since the message already shows the Location
    // itself.
    const auto* parse = errors::As<gourl::Error>(loc.error());
    // The cause may quote a part of the Location too.
    const std::string why = parse ? parse->Cause().Message() : loc.error().Message();
    return errors::Fail(errors::Errorf("the redirect's Location {} is no URL: {}",
                                       ShownLocation(location),
                                       gocompat::QuoteIfUnprintable(why, kMaxShownHeaderValue)));
  }
  if (!loc->scheme.empty()) return std::string(location);
  std::string origin = base.scheme + "://" + base.host;
  // Has to come before the test for a single slash, which "//host/x" would pass as well. Such a
  // Location replaces the host and keeps only the scheme.
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  if (location.starts_with("?")) return origin + (base.path.empty() ? "/" : base.path) + std::string(location);
  // A relative Location replaces what follows the last slash of the base path: "c" against /a/b
  // gives /a/c. With no slash in the path the directory is "/".
  std::string dir = base.path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  return origin + dir + std::string(location);
}

}  // namespace

Client::Client() : transport(std::make_shared<Transport>()), jar(std::make_shared<CookieJar>()) {}

// A null jar turns cookie handling off, as Send tests for it. The transport is used without a test
// and must not be null.
Client::Client(std::shared_ptr<Transport> t, std::shared_ptr<CookieJar> j) : transport(std::move(t)), jar(std::move(j)) {}

// The response is closed once the handler returns, so the handler must not keep it for later. Its
// status becomes the result.
errors::Status Client::Do(const context::Context& ctx, Request req, const Handler& handler) const {
  auto resp = Send(ctx, std::move(req));
  if (!resp) return errors::Fail(resp.error());
  auto st = handler(**resp);
  (*resp)->Close();
  return st;
}

errors::Result<std::unique_ptr<Response>> Client::Send(const context::Context& ctx, Request req) const {
  // Holds the headers without the jar's cookies, which are chosen anew for the URL of each hop and
  // so do not travel on to the next one.
  Header base_header = req.header;
  const std::string first_method = req.method;
  for (int hops = 0;; ++hops) {
    auto url = gourl::Parse(req.url);
    if (!url) return errors::Fail(url.error());
    req.header = base_header;
    if (jar) {
      if (auto cookies = jar->Cookies(*url); !cookies.empty()) {
        std::string value = CookieHeader(cookies);
        // The caller's own cookies stay and go first, with the jar's appended after "; ".
        if (std::string own = req.header.Get("Cookie"); !own.empty()) value = own + "; " + value;
        req.header.Set("Cookie", value);
      }
    }
    // What a redirect needs of the request, which the transport takes.
    const std::string method = req.method;
    const Redirects policy = req.redirects;
    const bool had_body = bool(req.body);
    const std::function<BodyReader()> get_body = req.get_body;
    const int64_t content_length = req.content_length;
    const bool close = req.close;
    const std::chrono::milliseconds idle_limit = req.idle_limit;
    const std::shared_ptr<PaceMeter> pace = req.pace;
    const std::string req_url = req.url;
    auto resp = transport->Open(ctx, std::move(req));
    if (!resp) return resp;
    // Done before any decision about the redirect, so cookies set by a 3xx answer are in the jar
    // for the next hop.
    if (jar) {
      if (auto set = (*resp)->Cookies(); !set.empty()) jar->SetCookies(*url, set);
    }
    const int code = (*resp)->status_code;
    const std::string location = (*resp)->header.Get("Location");
    const bool redirect_code =
        code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect_code || policy == Redirects::kNone) return resp;
    const bool same_origin = policy == Redirects::kSameOrigin;
    // What a redirect would make of a request that has a body: its body dropped, or sent
    // elsewhere; either way not the answer the caller asked for.
    if (same_origin && (had_body || (method != "GET" && method != "HEAD"))) {
      const std::string status = (*resp)->status;
      (*resp)->Close();
      return errors::Fail(errors::Error(std::make_shared<gourl::Error>(
          internal::OpName(first_method), gourl::Redacted(req_url),
          errors::Errorf("{}: a request with a body is not redirected", status))));
    }
    // Without a Location the 3xx itself is the result. The check above comes first, so under
    // kSameOrigin a POST answered with 302 fails even then.
    if (location.empty()) return resp;
    auto resolved = ResolveLocation(*url, location);
    if (!resolved) {
      const std::string status = (*resp)->status;
      (*resp)->Close();
      return errors::Fail(errors::Error(
          std::make_shared<gourl::Error>(internal::OpName(first_method), gourl::Redacted(req_url),
                                         errors::Errorf("{}: {}", status, resolved.error()))));
    }
    // The header of next stays empty here; the top of the loop fills it from base_header.
    Request next;
    next.url = std::move(*resolved);
    next.close = close;
    next.redirects = policy;
    next.idle_limit = idle_limit;
    next.pace = pace;
    if (same_origin) {
      auto to = gourl::Parse(next.url);
      if (!to ||
          internal::OriginOf(to->scheme, to->host) != internal::OriginOf(url->scheme, url->host)) {
        const std::string status = (*resp)->status;
        (*resp)->Close();
        return errors::Fail(errors::Error(std::make_shared<gourl::Error>(
            internal::OpName(first_method), gourl::Redacted(req_url),
            errors::Errorf("{}: no redirect to another scheme, host or port ({})", status,
                           ShownLocation(next.url)))));
      }
      // Can only be GET or HEAD, as other methods were refused above.
      next.method = method;
    } else if (code == 307 || code == 308) {
      next.method = method;
      if (had_body) {
        // A body that cannot be made again ends the chain here: the caller gets the 3xx.
        if (!get_body) return resp;
        // The transport took the first body, so a fresh one is made. get_body goes along for a
        // further 307 or 308.
        next.body = get_body();
        next.get_body = get_body;
        next.content_length = content_length;
      }
    } else {
      // For 301, 302 and 303 a POST becomes a GET, and its body is dropped because next.body stays
      // unset.
      next.method = method == "GET" || method == "HEAD" ? method : "GET";
    }
    (*resp)->Close();
    // Counts requests sent: with max_redirects at 3 they go out at hops 0, 1 and 2, and a third
    // redirect ends in the error.
    if (hops + 1 >= max_redirects)
      return errors::Fail(errors::Error(std::make_shared<gourl::Error>(
          internal::OpName(first_method), gourl::Redacted(next.url), errors::Errorf("stopped after {} redirects", max_redirects))));
    auto to = gourl::Parse(next.url);
    if (!to) return errors::Fail(errors::Error(std::make_shared<gourl::Error>(internal::OpName(first_method), next.url, to.error())));
    // Credentials stay with the host they were meant for (and its subdomains).
    std::string from_host = internal::HostOf(url->host), to_host = internal::HostOf(to->host);
    // Starts from base_header and replaces it below, so credentials dropped at one hop stay
    // dropped, even if a later redirect leads back to the first host. Deleting Cookie affects the
    // caller's own value; the jar still adds what fits the new URL.
    Header carried = base_header;
    if (to_host != from_host && !internal::HasDotSuffix(to_host, from_host))
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) carried.Del(name);
    if (!next.body) {
      carried.Del("Content-Type");
      carried.Del("Content-Length");
    }
    if (!(url->scheme == "https" && to->scheme == "http")) {
      gourl::URL ref = *url;
      ref.user.reset();
      ref.fragment.clear();
      ref.raw_fragment.clear();
      // Built from scheme, host, path and query only, so user info and fragment stay out. The raw
      // path is preferred where there is one, and an empty path becomes "/".
      carried.Set("Referer", ref.scheme + "://" + ref.host + (ref.path.empty() ? "/" : ref.raw_path.empty() ? ref.path : ref.raw_path) +
                                 (ref.raw_query.empty() ? "" : "?" + ref.raw_query));
    }
    req = std::move(next);
    base_header = std::move(carried);
  }
}

}  // namespace platform::http

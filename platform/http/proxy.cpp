/*
 * Picks the proxy for a URL from the environment variables, or nullopt when none applies. The
 * URL's host is normalised first, and loopback hosts drop out before any variable is read. The
 * scheme then selects the proxy variable, and the NO_PROXY entries are tested in order until one
 * matches host and port.
 */
#include <arpa/inet.h>

#include <cstdlib>

#include "platform/gocompat/strings.h"
#include "platform/http/internal.h"
#include "platform/http/http.h"

namespace platform::http {

namespace {

// A variable set to an empty string counts as unset, so the lower-case name is still tried.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

bool IsLoopback(const std::string& host) {
  if (gocompat::EqualFold(host, "localhost") || gocompat::ToLower(host).ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// One entry of NO_PROXY: "*", a host, ".domain" or "domain" (the domain and its subdomains), an
// IP address, or an address range in CIDR notation; ports after ":" must match when given.
bool Exempt(std::string_view entry, const std::string& host, std::string_view port) {
  entry = gocompat::TrimSpace(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string e = gocompat::ToLower(entry);
  if (size_t slash = e.find('/'); slash != std::string::npos) {
    in_addr net{}, addr{};
    int bits = std::atoi(e.c_str() + slash + 1);
    if (inet_pton(AF_INET, e.substr(0, slash).c_str(), &net) != 1 || inet_pton(AF_INET, host.c_str(), &addr) != 1 ||
        bits < 0 || bits > 32)
      return false;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
  }
  std::string entry_host = internal::HostOf(e);
  std::string entry_port;
  if (size_t colon = e.rfind(':');
      colon != std::string::npos && (e.front() == '[' ? e.find(']') < colon : e.find(':') == colon))
    entry_port = e.substr(colon + 1);
  if (!entry_port.empty() && entry_port != port) return false;
  std::string h = gocompat::ToLower(host);
  if (entry_host.front() == '.') return h.ends_with(entry_host) || h == entry_host.substr(1);
  // The added dot keeps "example.com" from matching "badexample.com".
  return h == entry_host || h.ends_with("." + entry_host);
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(const gourl::URL& url) {
  std::string host = internal::HostOf(url.host);
  if (host.empty() || IsLoopback(host)) return std::nullopt;
  std::string proxy = url.scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  std::string port;
  // A "]" after the last colon means the colon belongs to an IPv6 address: "[::1]" has no port,
  // "[::1]:8080" has 8080.
  if (size_t colon = url.host.rfind(':'); colon != std::string::npos && url.host.find(']', colon) == std::string::npos)
    port = url.host.substr(colon + 1);
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  std::string no_proxy = Env("NO_PROXY", "no_proxy");
  // The <= admits an empty last entry, which Exempt rejects.
  for (size_t start = 0; start <= no_proxy.size();) {
    size_t comma = no_proxy.find(',', start);
    std::string_view entry = std::string_view(no_proxy).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (Exempt(entry, host, port)) return std::nullopt;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A proxy without scheme is an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace platform::http

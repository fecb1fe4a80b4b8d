#pragma once
// Helpers shared by the client's parts.

#include <string>
#include <string_view>

#include "platform/gocompat/strings.h"

namespace platform::http::internal {

/// The host of a "host", "host:port" or "[v6]:port" text, brackets removed, lower-cased, a
/// trailing dot dropped.
inline std::string HostOf(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return gocompat::ToLower(host);
}

/// The port of a "host:port" or "[v6]:port" text; empty without one.
inline std::string_view PortOf(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close != std::string_view::npos && close + 1 == colon ? authority.substr(colon + 1)
                                                                 : std::string_view();
  }
  return authority.find(':') == colon ? authority.substr(colon + 1) : std::string_view();
}

/// "scheme://host:port" of a URL's scheme and authority, lower-cased, the scheme's port made
/// explicit: two URLs of one origin give the same text.
inline std::string OriginOf(std::string_view scheme, std::string_view authority) {
  const std::string s = gocompat::ToLower(scheme);
  std::string port(PortOf(authority));
  if (port.empty()) port = s == "https" ? "443" : s == "http" ? "80" : "";
  return s + "://" + HostOf(authority) + ":" + port;
}

/// s ends with "." + suffix.
inline bool HasDotSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' && s.ends_with(suffix);
}

/// "Post" for "POST": the operation named in a transport error.
inline std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method.front());
  op += gocompat::ToLower(method.substr(1));
  return op;
}

}  // namespace platform::http::internal

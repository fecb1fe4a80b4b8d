#include "platform/gourl/url.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace platform::gourl {

namespace {

using platform::gocompat::Quote;

enum class Encoding { kPath, kPathSegment, kUserPassword, kHost, kZone, kFragment, kQueryComponent };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether c must be written as an escape in the given part of a URL.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  // A host allows the sub-delimiters, and ":", "[", "]" of the port and IP literals; "<", ">" and
  // '"' too, as they could not be escaped there.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && In("!$&'()*+,;=:[]<>\"", c))
    return false;
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return c == '/' || c == ';' || c == ',' || c == '?';
      case Encoding::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Encoding::kFragment:
        return false;
      default:
        return true;
    }
  }
  if (mode == Encoding::kFragment && In("!()*", c)) return false;
  return true;
}

errors::Error EscapeError(std::string_view s) {
  return errors::New("invalid URL escape " + Quote(s));
}

errors::Error InvalidHostError(std::string_view s) {
  return errors::New("invalid character " + Quote(s) + " in host name");
}

errors::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return errors::Fail(EscapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // A host may escape only bytes outside ASCII, and "%25" (a zone's percent sign).
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && esc != "%25")
        return errors::Fail(EscapeError(esc));
      if (mode == Encoding::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost))
          return errors::Fail(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode))
      return errors::Fail(InvalidHostError(s.substr(i, 1)));
    ++i;
  }
  if (n == 0) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "", or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

errors::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, "[fe80::1%25en0]:80": the zone after "%25" may escape more freely.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return errors::Fail(errors::New("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port))
      return errors::Fail(
          errors::New(fmt::format("invalid port {} after host", Quote(colon_port))));
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port))
      return errors::Fail(
          errors::New(fmt::format("invalid port {} after host", Quote(colon_port))));
  }
  return Unescape(host, Encoding::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s)
    if (!IsAlnum(static_cast<unsigned char>(c)) &&
        !In("-._:~!$&'()*+,;=%@", static_cast<unsigned char>(c)))
      return false;
  return true;
}

errors::Status ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return errors::Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::Fail(errors::New("net/url: invalid userinfo"));
  Userinfo user;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!name) return errors::Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    // The bad escape itself is not named: its bytes are part of the password.
    auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return errors::Fail(errors::New("net/url: invalid userinfo"));
    user.password = std::move(*password);
    user.password_set = true;
  }
  url.user = std::move(user);
  return {};
}

// Splits off a leading "scheme:". A text that does not begin with a scheme has none; a colon
// first is an error.
errors::Status GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::Fail(errors::New("missing protocol scheme"));
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

errors::Status ParseWithoutFragment(std::string_view raw, URL& url) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return errors::Fail(errors::New("net/url: invalid control character in URL"));
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto st = GetScheme(raw, url.scheme, rest); !st) return st;
  for (char& c : url.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);  // a rootless path, as in "mailto:x"
      return {};
    }
    // A relative reference may not hold a colon in its first segment: it would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return errors::Fail(errors::New("first path segment in URL cannot contain colon"));
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, url); !st) return st;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }

  auto path = Unescape(rest, Encoding::kPath);
  if (!path) return errors::Fail(path.error());
  url.path = std::move(*path);
  if (Escape(url.path, Encoding::kPath) != rest) url.raw_path = std::string(rest);
  return {};
}

}  // namespace

Error::Error(std::string op, std::string url, errors::Error cause)
    : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}

std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }

std::string EscapedPath(const URL& u) { return u.raw_path.empty() ? Escape(u.path, Encoding::kPath) : u.raw_path; }

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  auto unescape = [](std::string_view part) {
    std::string plus(part);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return Unescape(plus, Encoding::kQueryComponent);
  };
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair holding a semicolon is malformed, and dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return *v;
  }
  return "";
}

// The text is shown with its password masked: it may be anything from a configuration file, and
// a text that failed to parse still carries the secret it was written with.
std::string Error::Message() const {
  return op_ + " " + Quote(Redacted(url_), kMaxShownURL) + ": " + cause_.Message();
}

errors::Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto fail = [](std::string_view text, const errors::Error& cause) {
    return errors::Fail(errors::Error(std::make_shared<Error>("parse", std::string(text), cause)));
  };
  URL url;
  if (auto st = ParseWithoutFragment(before, url); !st) return fail(before, st.error());
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return url;
  auto decoded = Unescape(frag, Encoding::kFragment);
  if (!decoded) return fail(raw, decoded.error());
  url.fragment = std::move(*decoded);
  if (Escape(url.fragment, Encoding::kFragment) != frag) url.raw_fragment = std::string(frag);
  return url;
}

std::optional<UserinfoSpan> FindPassword(std::string_view raw, size_t authority) {
  if (authority > raw.size()) return std::nullopt;
  size_t end = raw.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view text = raw.substr(authority, end - authority);
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = text.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return UserinfoSpan{authority, authority + colon + 1, authority + at};
}

std::string Redacted(std::string_view raw) {
  size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return std::string(raw);
  auto span = FindPassword(raw, slashes + 2);
  if (!span) return std::string(raw);
  std::string out(raw.substr(0, span->password));
  out += "xxxxx";
  out += raw.substr(span->end);
  return out;
}

}  // namespace platform::gourl

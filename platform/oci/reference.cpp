#include "platform/oci/reference.h"

#include <cctype>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/oci/digest.h"

namespace platform::oci {

const errors::Error ErrInvalidReference = errors::New("invalid reference format");

namespace {

constexpr std::string_view kDefaultDomain = "docker.io";
constexpr size_t kMaxNameLength = 255;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(
        s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// path-component: [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool ValidPathComponent(std::string_view c) {
  size_t i = 0, n = c.size();
  auto alnum_run = [&] {
    size_t start = i;
    while (i < n && IsLowerAlnum(c[i])) ++i;
    return i > start;
  };
  if (!alnum_run()) return false;
  while (i < n) {
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      ++i;
      if (i < n && c[i] == '_') ++i;
    } else if (c[i] == '-') {
      while (i < n && c[i] == '-') ++i;
    } else {
      return false;
    }
    if (!alnum_run()) return false;
  }
  return true;
}

// domain-component: [a-zA-Z0-9] | [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]
bool ValidDomainComponent(std::string_view c) {
  if (c.empty() || !IsAlnum(c.front()) || !IsAlnum(c.back())) return false;
  for (char ch : c)
    if (!IsAlnum(ch) && ch != '-') return false;
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

// host ( ":" port )?, host a dotted name or a bracketed IPv6 address.
bool ValidDomain(std::string_view d) {
  std::string_view host = d, port;
  if (!d.empty() && d.front() == '[') {
    size_t close = d.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : d.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') return false;
    std::string_view rest = d.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && ValidPort(rest.substr(1));
  }
  if (size_t colon = d.rfind(':'); colon != std::string_view::npos) {
    host = d.substr(0, colon);
    port = d.substr(colon + 1);
    if (!ValidPort(port)) return false;
  }
  for (auto c : Split(host, '.'))
    if (!ValidDomainComponent(c)) return false;
  return true;
}

// tag: [\w][\w.-]{0,127}
bool ValidTag(std::string_view t) {
  if (t.empty() || t.size() > 128 || !IsWord(t.front())) return false;
  for (char c : t)
    if (!IsWord(c) && c != '.' && c != '-') return false;
  return true;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!IsLowerAlnum(c) || c > 'f') return false;
  return true;
}

// A URL written where a reference belongs ("https://user:password@registry/image") is shown
// with its password masked, and without the detail, which may quote a part of the password (the
// "digest" after an "@" in it).
errors::Error Invalid(std::string_view input, std::string_view why) {
  std::string shown = gourl::Redacted(input);
  if (shown != input) why = {};
  shown = gocompat::Quote(shown);
  if (why.empty()) return errors::Errorf("parsing reference {}: {}", shown, ErrInvalidReference);
  return errors::Errorf("parsing reference {}: {}: {}", shown, ErrInvalidReference, why);
}

}  // namespace

std::string Reference::Name() const { return domain + "/" + path; }

std::string Reference::String() const {
  std::string s = Name();
  if (!tag.empty()) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

std::string Reference::Object() const { return digest.empty() ? tag : digest; }

std::string Reference::RegistryHost() const { return RegistryHostFor(domain); }

Reference Reference::WithDigest(std::string d) const {
  Reference r = *this;
  r.digest = std::move(d);
  return r;
}

std::string RegistryHostFor(std::string_view domain) {
  if (domain == "docker.io" || domain == "index.docker.io") return "registry-1.docker.io";
  return std::string(domain);
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = close == std::string_view::npos ? h : h.substr(1, close - 1);
    return h == "::1";
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  if (h == "localhost") return true;
  // Any address of 127.0.0.0/8.
  auto parts = Split(h, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (auto p : parts)
    if (p.empty() || p.size() > 3 || !ValidPort(p)) return false;
  return true;
}

errors::Result<Reference> ParseReference(std::string_view s) {
  if (s.empty())
    return errors::Fail(Invalid(s, "repository name must have at least one component"));
  if (IsHex64(s))
    return errors::Fail(
        Invalid(s, "cannot specify 64-byte hexadecimal strings as repository name"));

  Reference ref;
  std::string_view rest = s;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    auto d = ParseDigest(rest.substr(at + 1));
    if (!d) return errors::Fail(Invalid(s, d.error().Message()));
    ref.digest = d->String();
    rest = rest.substr(0, at);
  }

  // The first component is a host when it looks like one: a dot, a port, "localhost", or
  // upper-case letters (which no repository path may hold).
  std::string_view domain = kDefaultDomain, remainder = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view first = rest.substr(0, slash);
    bool has_upper = false;
    for (char c : first) has_upper |= (c >= 'A' && c <= 'Z');
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
        (!first.empty() && first.front() == '[') || has_upper) {
      domain = first;
      remainder = rest.substr(slash + 1);
    }
  }
  if (domain == "index.docker.io") domain = kDefaultDomain;
  if (!ValidDomain(domain)) return errors::Fail(Invalid(s, ""));

  std::string_view path = remainder;
  if (size_t colon = remainder.rfind(':'); colon != std::string_view::npos) {
    path = remainder.substr(0, colon);
    std::string_view tag = remainder.substr(colon + 1);
    if (!ValidTag(tag)) return errors::Fail(Invalid(s, ""));
    ref.tag = std::string(tag);
  }
  for (char c : path)
    if (c >= 'A' && c <= 'Z') return errors::Fail(Invalid(s, "repository name must be lowercase"));
  if (path.empty())
    return errors::Fail(Invalid(s, "repository name must have at least one component"));
  for (auto c : Split(path, '/'))
    if (!ValidPathComponent(c)) return errors::Fail(Invalid(s, ""));

  ref.domain = std::string(domain);
  ref.path = std::string(path);
  if (ref.domain == kDefaultDomain && ref.path.find('/') == std::string::npos)
    ref.path = "library/" + ref.path;
  if (ref.Name().size() > kMaxNameLength)
    return errors::Fail(Invalid(s, "repository name must not be more than 255 characters"));
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";
  return ref;
}

}  // namespace platform::oci

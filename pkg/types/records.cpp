#include "pkg/types/records.h"

#include <cctype>
#include <optional>

namespace pkg::types {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every '%' starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host name may hold unescaped.
bool HostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

// The authority "userinfo@host:port" parses: the port is all digits, the host holds only host
// characters and valid escapes.
bool ValidAuthority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      for (char c : rest.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    for (char c : host.substr(colon + 1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    host = host.substr(0, colon);
  }
  for (char c : host)
    if (!HostChar(c)) return false;
  return ValidEscapes(host);
}

// The scheme of a URL that parses, lower-cased; empty for a reference without a scheme; nothing
// when the text does not parse.
std::optional<std::string> ParseScheme(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::string scheme;
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = Lower(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return scheme;  // opaque, as in "mailto:x"
    // A relative reference whose first segment holds a colon does not parse.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (!ValidAuthority(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  return scheme;
}

}  // namespace

std::string NormalizeDebSnapshot(std::string_view snapshot) {
  std::string_view trimmed = Trim(snapshot);
  std::string lower = Lower(trimmed);
  if (lower == "yes" || lower == "no") return lower;
  return std::string(trimmed);
}

bool IsURLSource(std::string_view text) {
  auto scheme = ParseScheme(text);
  return scheme && (*scheme == "http" || *scheme == "https");
}

}  // namespace pkg::types

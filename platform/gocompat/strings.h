// String helpers with the behaviour of Go's "strings" functions: white space is Unicode white
// space (as unicode.IsSpace), case folding touches A-Z only (the C locale never matters).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::gocompat {

constexpr bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Length of the UTF-8 white-space character s starts with (ASCII space, U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), 0 when it starts with
/// none.
constexpr std::size_t SpacePrefixLength(std::string_view s) {
  if (s.empty()) return 0;
  if (IsSpaceASCII(s[0])) return 1;
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

/// Length of the UTF-8 white-space character s ends with, 0 when it ends with none.
constexpr std::size_t SpaceSuffixLength(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (SpacePrefixLength(s.substr(s.size() - n)) == n) return n;
  return 0;
}

/// s without leading and trailing white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpacePrefixLength(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceSuffixLength(s)) s.remove_suffix(n);
  return s;
}

/// True when s is empty or only white space.
constexpr bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

/// Case-insensitive ASCII comparison.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

/// s with every non-overlapping occurrence of from replaced by to, left to right. An empty from
/// changes nothing (unlike Go, which puts to between all runes).
inline std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

/// The pieces of s between the occurrences of sep, left to right: one more piece than there are
/// occurrences, empty pieces kept (Go's strings.Split); an empty sep gives s whole.
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {s};
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size())
    out.push_back(s.substr(pos, hit - pos));
  out.push_back(s.substr(pos));
  return out;
}

}  // namespace platform::gocompat

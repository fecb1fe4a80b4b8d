// ASCII string helpers with the behaviour of the standard "strings" functions on ASCII input:
// space is " \t\n\v\f\r", case folding touches A-Z only (the C locale never matters).
#pragma once

#include <string>
#include <string_view>

namespace platform::gocompat {

constexpr bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// s without leading and trailing white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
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

}  // namespace platform::gocompat

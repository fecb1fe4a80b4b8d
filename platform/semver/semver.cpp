#include "platform/semver/semver.h"

namespace platform::semver {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros at the front of v.
bool ParseNum(std::string_view& v, std::string& out) {
  size_t i = 0;
  while (i < v.size() && IsDigit(v[i])) ++i;
  if (i == 0 || (i > 1 && v[0] == '0')) return false;
  out = std::string(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

// Dot-separated identifiers after the leading '-' or '+'; numeric pre-release identifiers may not
// have leading zeros.
bool ParseIdents(std::string_view& v, std::string& out, bool numeric_rule) {
  size_t i = 1, start = 1;
  auto check = [&](size_t end) {
    if (end == start) return false;
    std::string_view id = v.substr(start, end - start);
    bool numeric = true;
    for (char c : id) numeric = numeric && IsDigit(c);
    return !(numeric_rule && numeric && id.size() > 1 && id[0] == '0');
  };
  for (; i < v.size() && (IsIdentChar(v[i]) || v[i] == '.'); ++i) {
    if (v[i] == '.') {
      if (!check(i)) return false;
      start = i + 1;
    }
  }
  if (!check(i)) return false;
  out = std::string(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

}  // namespace

std::optional<Version> ParsePrefixed(std::string_view v) {
  Version out;
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNum(v, out.major)) return std::nullopt;
  if (v.empty()) {
    out.minor = out.patch = "0";
    out.shorthand = true;
    return out;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNum(v, out.minor)) return std::nullopt;
  if (v.empty()) {
    out.patch = "0";
    out.shorthand = true;
    return out;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNum(v, out.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-' && !ParseIdents(v, out.prerelease, true)) return std::nullopt;
  if (!v.empty() && v[0] == '+' && !ParseIdents(v, out.build, false)) return std::nullopt;
  if (!v.empty()) return std::nullopt;
  return out;
}

}  // namespace platform::semver

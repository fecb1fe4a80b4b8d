/*
 * Turns CIDR text into a 16-byte address and a prefix length. ParseCIDR splits at the first slash
 * and sends an address with a colon to ParseV6, any other to ParseV4, whose four bytes go behind
 * the mapped prefix. IsIPv4 looks for that same prefix, so dotted and mapped input end up alike.
 * The helpers fail with nullopt, which ParseCIDR turns into one error quoting the whole text.
 */
#include "external/cluster-api/api/core/v1beta1/cidr.h"

#include <optional>
#include <vector>

namespace external::cluster_api::api::core::v1beta1 {

namespace {

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  while (true) {
    // A fourth dot leads here, so 1.2.3.4.5 stops before out[4] is written.
    if (field == 4) return std::nullopt;
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Testing after each digit keeps value at 2559 or less, so long input cannot overflow it.
      if (value > 255) return std::nullopt;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (field != 4) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // byte position of "::"
  std::size_t n = 0;  // bytes filled
  std::size_t i = 0;
  // The loop expects digits first, so a leading "::" is taken here; a single leading colon fails
  // there as an empty group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 4) {
      value = value * 16 + HexValue(s[i]);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && HexValue(s[i]) >= 0) return std::nullopt;  // more than four digits
    // The digits just read are the first decimal field, so the tail is parsed again from start and
    // value is dropped.
    if (i < s.size() && s[i] == '.') {
      // An IPv4 tail takes the last four bytes.
      if (n + 4 > 16) return std::nullopt;
      auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[n++] = b;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(value >> 8);
    out[n++] = static_cast<std::uint8_t>(value & 0xff);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (ellipsis < 0) {
    if (n != 16) return std::nullopt;
    return out;
  }
  if (n == 16) return std::nullopt;  // "::" must stand for at least one group
  const std::size_t gap = 16 - n;
  // Going from the back keeps overlapping bytes intact. In 1::2:3:4:5:6, n is 12 and the gap 4, so
  // bytes 2-11 move to 6-15.
  for (std::size_t j = n; j-- > static_cast<std::size_t>(ellipsis);) out[j + gap] = out[j];
  for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + gap; ++j) out[j] = 0;
  return out;
}

}  // namespace

bool CIDR::IsIPv4() const {
  for (std::size_t i = 0; i < kV4InV6Prefix.size(); ++i)
    if (address[i] != kV4InV6Prefix[i]) return false;
  return true;
}

platform::errors::Result<CIDR> ParseCIDR(std::string_view text) {
  const auto fail = [&] { return platform::errors::Fail(platform::errors::New("invalid CIDR address: " + std::string(text))); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const auto addr = text.substr(0, slash);
  const auto len = text.substr(slash + 1);
  CIDR out;
  int width = 0;
  if (addr.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(addr);
    if (!v4) return fail();
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.address.begin());
    std::copy(v4->begin(), v4->end(), out.address.begin() + 12);
    width = 32;
  } else {
    auto v6 = ParseV6(addr);
    if (!v6) return fail();
    out.address = *v6;
    width = 128;
  }
  if (len.empty()) return fail();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
    // Stopping here bounds bits before the next multiplication. Leading zeros pass: 08 is 8.
    if (bits > width) return fail();
  }
  out.prefix_length = bits;
  return out;
}

}  // namespace external::cluster_api::api::core::v1beta1

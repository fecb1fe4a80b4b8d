#include "platform/gocompat/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace platform::gocompat {

namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton reads a C string: text with a NUL byte would be read only up to it. No address is
  // longer than INET6_ADDRSTRLEN less its terminator.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IP out{};
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    std::copy(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), out.begin());
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, 16);
  return out;
}

bool IsIPv4(const IP& ip) { return std::equal(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), ip.begin()); }

bool IsIPv4Text(std::string_view text) {
  const std::optional<IP> ip = ParseIP(text);
  return ip && IsIPv4(*ip);
}

std::string FormatIP(const IP& ip) {
  char out[INET6_ADDRSTRLEN] = {};
  if (IsIPv4(ip)) {
    in_addr v4{};
    std::memcpy(&v4, ip.data() + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6{};
  std::memcpy(&v6, ip.data(), 16);
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

}  // namespace platform::gocompat

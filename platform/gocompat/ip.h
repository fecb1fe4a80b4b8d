#pragma once
// IP address texts, as Go's net.ParseIP reads them: dotted-decimal IPv4 (no leading zeros) and
// IPv6 (an embedded dotted quad allowed, no zone), both kept in the 16-byte form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::gocompat {

/// An address in its 16-byte form: IPv4 addresses are IPv4-mapped (::ffff:a.b.c.d).
using IP = std::array<std::uint8_t, 16>;

/// The address the text writes, or none for text that is not an address (a zone, white space,
/// a NUL byte or a prefix length make it none).
std::optional<IP> ParseIP(std::string_view text);
/// Whether the address is an IPv4 one (net.IP.To4 is not nil): written as a dotted quad or in
/// the IPv4-mapped IPv6 form.
bool IsIPv4(const IP& ip);
/// Whether the text parses as an IPv4 address in either of those forms.
bool IsIPv4Text(std::string_view text);
/// The address's standard text: a dotted quad for an IPv4 address, else the compressed IPv6
/// form.
std::string FormatIP(const IP& ip);

}  // namespace platform::gocompat

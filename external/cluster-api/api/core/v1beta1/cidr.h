#pragma once
// Address ranges in CIDR notation ("10.0.0.0/16", "fd00::/48", "::ffff:10.0.0.0/104").

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"

namespace external::cluster_api::api::core::v1beta1 {

/// An address (in its 16-byte form) and a prefix length of at most the address's width.
struct CIDR {
  std::array<std::uint8_t, 16> address{};
  int prefix_length = 0;

  /// Whether the address has a four-byte form: an IPv4 address, or one mapped into IPv6.
  bool IsIPv4() const;
};

/// Reads "<address>/<length>": a dotted IPv4 address (four decimal fields 0-255, no leading zeros)
/// or an IPv6 address (hex groups, one "::" at most, an IPv4 tail allowed, no zone), and a
/// decimal length up to 32 or 128. Anything else: "invalid CIDR address: <text>".
platform::errors::Result<CIDR> ParseCIDR(std::string_view text);

}  // namespace external::cluster_api::api::core::v1beta1

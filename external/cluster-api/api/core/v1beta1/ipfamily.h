#pragma once
// The IP family of a cluster's pod and service address ranges.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace external::cluster_api::api::core::v1beta1 {

enum class ClusterIPFamily : int {
  kInvalidIPFamily = 0,
  kIPv4IPFamily = 1,
  kIPv6IPFamily = 2,
  kDualStackIPFamily = 3,
};

/// "InvalidIPFamily", "IPv4IPFamily", "IPv6IPFamily" or "DualStackIPFamily".
std::string String(ClusterIPFamily family);

/// The family of at most two ranges in CIDR notation: an IPv4 range (an IPv4-mapped IPv6 address
/// included) counts as IPv4; both families give dual stack, no range the invalid family.
platform::errors::Result<ClusterIPFamily> ipFamilyForCIDRStrings(const std::vector<std::string>& cidrs);

}  // namespace external::cluster_api::api::core::v1beta1

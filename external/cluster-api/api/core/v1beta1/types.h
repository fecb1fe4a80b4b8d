#pragma once
// The cluster-lifecycle kinds and records (generated, with the copies of their list and map
// types) and the operations of their common records; the kinds' own operations are members.

#include <string>
#include <vector>

#include "external/cluster-api/api/core/v1beta1/types.gen.h"

namespace external::cluster_api::api::core::v1beta1 {

/// The domains that may hold control-plane machines; a present map, empty for none.
FailureDomains FilterControlPlane(const FailureDomains& domains);
/// The identifiers of the domains, one copy each; empty for an absent map.
std::vector<std::string> GetIDs(const FailureDomains& domains);

}  // namespace external::cluster_api::api::core::v1beta1

#pragma once
// The cluster-lifecycle common records (generated) and the operations of their list and map
// types.

#include <string>
#include <vector>

#include "external/cluster-api/api/core/v1beta1/types.gen.h"

namespace external::cluster_api::api::core::v1beta1 {

/// Fills `out` with a copy of `in`: always a present list, empty for an absent source.
void DeepCopyInto(const Conditions& in, Conditions* out);
/// A copy of `in`; absent for an absent source.
Conditions DeepCopy(const Conditions& in);

/// Fills `out` with a copy of `in`: always a present map, empty for an absent source.
void DeepCopyInto(const FailureDomains& in, FailureDomains* out);
/// A copy of `in`; absent for an absent source.
FailureDomains DeepCopy(const FailureDomains& in);

/// The domains that may hold control-plane machines; a present map, empty for none.
FailureDomains FilterControlPlane(const FailureDomains& domains);
/// The identifiers of the domains, one copy each; empty for an absent map.
std::vector<std::string> GetIDs(const FailureDomains& domains);

}  // namespace external::cluster_api::api::core::v1beta1

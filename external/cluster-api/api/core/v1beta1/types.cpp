#include "external/cluster-api/api/core/v1beta1/types.h"

#include <fmt/format.h>

#include "pkg/api/validation/labels.h"

namespace external::cluster_api::api::core::v1beta1 {

namespace validation = ::pkg::api::validation;

FailureDomains FilterControlPlane(const FailureDomains& domains) {
  FailureDomains out{std::in_place};
  if (!domains) return out;
  for (const auto& [id, spec] : *domains)
    if (spec.control_plane) out->emplace(id, FailureDomainSpec{true, spec.attributes});
  return out;
}

std::vector<std::string> GetIDs(const FailureDomains& domains) {
  std::vector<std::string> ids;
  if (!domains) return ids;
  ids.reserve(domains->size());
  for (const auto& [id, spec] : *domains) ids.push_back(id);
  return ids;
}

validation::ErrorList ObjectMeta::Validate(const validation::Path& path) const {
  auto errs = validation::ValidateLabels(labels, path.Child("labels"));
  auto more = validation::ValidateAnnotations(annotations, path.Child("annotations"));
  errs.insert(errs.end(), more.begin(), more.end());
  return errs;
}

bool APIEndpoint::IsZero() const { return host.empty() && port == 0; }

bool APIEndpoint::IsValid() const { return !host.empty() && port != 0; }

std::string APIEndpoint::String() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string NetworkRanges::String() const {
  if (!cidr_blocks) return "";
  return fmt::format("{}", fmt::join(*cidr_blocks, ","));
}

bool MachineHealthCheckClass::IsZero() const {
  return !unhealthy_conditions && !max_unhealthy && !unhealthy_range && !node_startup_timeout && !remediation_template;
}

}  // namespace external::cluster_api::api::core::v1beta1

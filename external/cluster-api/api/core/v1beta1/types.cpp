/*
 * Derives readings from the cluster records and checks them: text forms, zero and validity tests,
 * failure-domain filtering, phases, IP families and selector validation. Apart from the phase
 * setters, nothing here changes the object it is called on. Phases are stored unchecked and
 * narrowed to a known value on reading, through one shared lookup. The IP family is found for each
 * CIDR list first and then reconciled between pods and services. Validation gathers its errors in
 * a list instead of stopping at the first.
 */
#include "external/cluster-api/api/core/v1beta1/types.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "external/cluster-api/api/core/v1beta1/cidr.h"
#include "pkg/api/validation/labels.h"
#include "pkg/api/validation/selector.h"

namespace external::cluster_api::api::core::v1beta1 {

namespace validation = ::pkg::api::validation;
namespace errors = ::platform::errors;

// The result starts as a present, empty map, so a caller may dereference it even when `domains` is
// absent or nothing qualifies. Kept entries are rebuilt with copied attributes; the input stays as
// it was.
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

// Both checks run whatever the first one finds, and label errors come before annotation errors.
validation::ErrorList ObjectMeta::Validate(const validation::Path& path) const {
  auto errs = validation::ValidateLabels(labels, path.Child("labels"));
  auto more = validation::ValidateAnnotations(annotations, path.Child("annotations"));
  errs.insert(errs.end(), more.begin(), more.end());
  return errs;
}

bool APIEndpoint::IsZero() const { return host.empty() && port == 0; }

// Not the opposite of IsZero: a host with port 0, or a port without a host, is neither zero nor
// valid. Only port 0 is ruled out; no range is checked.
bool APIEndpoint::IsValid() const { return !host.empty() && port != 0; }

// A colon in the host is taken as the mark of an IPv6 address, whose brackets keep the port apart:
// `fd00::1` with 6443 gives `[fd00::1]:6443`.
std::string APIEndpoint::String() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string NetworkRanges::String() const {
  if (!cidr_blocks) return "";
  return fmt::format("{}", fmt::join(*cidr_blocks, ","));
}

// Tests presence, not content: a condition list that is present but empty already makes the class
// non-zero.
bool MachineHealthCheckClass::IsZero() const {
  return !unhealthy_conditions && !max_unhealthy && !unhealthy_range && !node_startup_timeout && !remediation_template;
}

// ---------------------------------------------------------------------------------------------
// Phases.

namespace {

// The comparison is exact, so an empty phase or one in other letter case reads as "Unknown". The
// stored phase is not altered, and its original text can still be read from the field.
template <std::size_t N>
std::string KnownOrUnknown(const std::string& phase, const std::array<std::string_view, N>& known) {
  for (auto k : known)
    if (phase == k) return phase;
  return "Unknown";
}

// Each array size must equal the number of names. A larger size would add empty entries, and an
// empty phase would then match one and come back empty instead of as "Unknown".
constexpr std::array<std::string_view, 5> kClusterPhases = {"Pending", "Provisioning", "Provisioned", "Deleting",
                                                            "Failed"};
constexpr std::array<std::string_view, 7> kMachinePhases = {"Pending",  "Provisioning", "Provisioned", "Running",
                                                            "Deleting", "Deleted",      "Failed"};
constexpr std::array<std::string_view, 4> kMachineDeploymentPhases = {"ScalingUp", "ScalingDown", "Running", "Failed"};
constexpr std::array<std::string_view, 9> kMachinePoolPhases = {"Pending",   "Provisioning", "Provisioned",
                                                                "Running",   "ScalingUp",    "ScalingDown",
                                                                "Scaling",   "Deleting",     "Failed"};

}  // namespace

ClusterPhase ClusterStatus::GetTypedPhase() const { return KnownOrUnknown(phase, kClusterPhases); }
void ClusterStatus::SetTypedPhase(ClusterPhase p) { phase = std::move(p); }

MachinePhase MachineStatus::GetTypedPhase() const { return KnownOrUnknown(phase, kMachinePhases); }
void MachineStatus::SetTypedPhase(MachinePhase p) { phase = std::move(p); }

MachineDeploymentPhase MachineDeploymentStatus::GetTypedPhase() const {
  return KnownOrUnknown(phase, kMachineDeploymentPhases);
}
void MachineDeploymentStatus::SetTypedPhase(MachineDeploymentPhase p) { phase = std::move(p); }

MachinePoolPhase MachinePoolStatus::GetTypedPhase() const { return KnownOrUnknown(phase, kMachinePoolPhases); }
void MachinePoolStatus::SetTypedPhase(MachinePoolPhase p) { phase = std::move(p); }

// ---------------------------------------------------------------------------------------------
// Cluster.

::pkg::api::types::NamespacedName Cluster::GetClassKey() const {
  if (!spec.topology) return {};
  const auto& t = *spec.topology;
  // A topology that names no class namespace refers to a class in the cluster's own namespace.
  return {t.class_namespace.empty() ? metadata.namespace_ : t.class_namespace, t.class_};
}

std::string String(ClusterIPFamily family) {
  switch (family) {
    case ClusterIPFamily::kInvalidIPFamily:
      return "InvalidIPFamily";
    case ClusterIPFamily::kIPv4IPFamily:
      return "IPv4IPFamily";
    case ClusterIPFamily::kIPv6IPFamily:
      return "IPv6IPFamily";
    case ClusterIPFamily::kDualStackIPFamily:
      return "DualStackIPFamily";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "InvalidIPFamily";
}

errors::Result<ClusterIPFamily> ipFamilyForCIDRStrings(const std::vector<std::string>& cidrs) {
  if (cidrs.size() > 2) return errors::Fail(errors::New("too many CIDRs specified"));
  // The flags record which families occur, not how often, so two IPv4 ranges still give IPv4 and
  // only a mixed pair gives dual stack. An empty list sets neither and ends as kInvalidIPFamily
  // without an error.
  bool v4 = false, v6 = false;
  for (const auto& text : cidrs) {
    auto cidr = ParseCIDR(text);
    if (!cidr) return errors::Fail(errors::Errorf("could not parse CIDR: {}", cidr.error().Message()));
    (cidr->IsIPv4() ? v4 : v6) = true;
  }
  if (v4 && v6) return ClusterIPFamily::kDualStackIPFamily;
  if (v4) return ClusterIPFamily::kIPv4IPFamily;
  if (v6) return ClusterIPFamily::kIPv6IPFamily;
  return ClusterIPFamily::kInvalidIPFamily;
}

errors::Result<ClusterIPFamily> Cluster::GetIPFamily() const {
  std::vector<std::string> pods, services;
  if (const auto& net = spec.cluster_network) {
    if (net->pods && net->pods->cidr_blocks) pods = *net->pods->cidr_blocks;
    if (net->services && net->services->cidr_blocks) services = *net->services->cidr_blocks;
  }
  // With no ranges at all the cluster counts as IPv4. This must come before the lookups, which
  // would give kInvalidIPFamily for two empty lists.
  if (pods.empty() && services.empty()) return ClusterIPFamily::kIPv4IPFamily;
  auto pods_family = ipFamilyForCIDRStrings(pods);
  if (!pods_family) return errors::Fail(errors::Errorf("pods: {}", pods_family.error().Message()));
  if (services.empty()) return *pods_family;
  auto services_family = ipFamilyForCIDRStrings(services);
  if (!services_family) return errors::Fail(errors::Errorf("services: {}", services_family.error().Message()));
  // Empty pods passed the lookup above as kInvalidIPFamily, so the services must decide here,
  // before the families are compared.
  if (pods.empty()) return *services_family;
  // Dual-stack pods accept services of a single family, so this precedes the mismatch check. The
  // reverse fails: IPv4 pods with dual-stack services are a mismatch.
  if (*pods_family == ClusterIPFamily::kDualStackIPFamily) return *pods_family;
  if (*pods_family != *services_family) return errors::Fail(errors::New("pods and services IP family mismatch"));
  return *pods_family;
}

// ---------------------------------------------------------------------------------------------
// MachineSet.

validation::ErrorList MachineSet::Validate() const {
  const auto path = validation::Path::Root("spec");
  const auto selector_path = path.Child("selector");
  auto errs = validation::ValidateLabelSelector(spec.selector, {}, selector_path);
  // Absent and empty requirements count alike; the selector is rejected as empty only when both
  // kinds are missing.
  const bool no_labels = !spec.selector.match_labels || spec.selector.match_labels->empty();
  const bool no_exprs = !spec.selector.match_expressions || spec.selector.match_expressions->empty();
  if (no_labels && no_exprs)
    errs.push_back(validation::Invalid(selector_path, spec.selector, "empty selector is not valid for MachineSet."));
  auto matcher = validation::LabelSelectorAsSelector(spec.selector);
  // Labels can be matched only if the selector converted. A failed conversion adds its own error,
  // even if the validation above has already reported the selector.
  if (!matcher) {
    errs.push_back(validation::Invalid(selector_path, spec.selector, "invalid label selector."));
  } else if (!matcher->Matches(spec.template_.metadata.labels)) {
    errs.push_back(validation::Invalid(path.Child("template").Child("metadata").Child("labels"),
                                       spec.template_.metadata.labels, "`selector` does not match template `labels`"));
  }
  return errs;
}

}  // namespace external::cluster_api::api::core::v1beta1

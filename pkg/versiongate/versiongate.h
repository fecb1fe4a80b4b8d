#pragma once
// Version gates: behaviour of the bake that switches on only from a given Kubernetes release
// onwards and only for some operating systems. The gates are decided once per bake from the
// resolved Kubernetes version and the specification's OS, then only read. An absent set of
// gates (a null pointer) means every gate is off.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pkg::versiongate {

using VersionGateID = std::string;
/// The read-only /usr partition of Lumora.
inline constexpr char LumoraUsrReadOnly[] = "lumora-usr-readonly";
/// The EROFS form of Lumora's /usr partition.
inline constexpr char LumoraUsrErofs[] = "lumora-usr-erofs";

/// An operating-system name as in the specification: "lumora", "ubuntu", "rhel", "windows".
using OSName = std::string;

/// Where a Kubernetes version came from.
using KubernetesVersionSource = std::string;
inline constexpr char SourceAnnotation[] = "annotation";
inline constexpr char SourceFallback[] = "fallback";
inline constexpr char SourceUnknown[] = "unknown";

struct KubernetesVersion {
  std::string Raw;  ///< as found, e.g. "v1.36.0+corvan.1"
  KubernetesVersionSource Source;
};

/// One gate as version_gates.json records it.
struct GateState {
  std::string ID;
  std::string Constraint;
  std::vector<std::string> AppliesTo;
  bool Enabled = false;
};

/// The record of version_gates.json. The OS fields are filled by its writer.
struct VersionGatesSummary {
  std::string KubernetesVersion;
  std::string VersionSource;
  std::string OSName;
  std::string OSVersion;
  std::vector<GateState> Gates;  ///< sorted by ID

  /// Keys kubernetes_version, version_source, os_name, os_version, gates (each gate: id,
  /// constraint, applies_to, enabled); gates is always an array.
  nlohmann::ordered_json ToJSON() const;
};

class VersionGates {
 public:
  using Option = std::function<void(VersionGates&)>;

  const KubernetesVersion& Version() const { return version_; }
  const versiongate::OSName& OS() const { return os_name_; }
  /// One entry for every registered gate.
  const std::map<VersionGateID, bool>& Resolved() const { return resolved_; }

 private:
  friend std::shared_ptr<const VersionGates> NewVersionGates(KubernetesVersion,
                                                             const std::vector<Option>&);
  friend Option WithOSName(versiongate::OSName);

  KubernetesVersion version_;
  versiongate::OSName os_name_;
  std::map<VersionGateID, bool> resolved_;
};

/// Decides every registered gate for version; never fails. A source of "unknown" or a version
/// that is not a semantic version turns every gate off (the latter with a warning).
std::shared_ptr<const VersionGates> NewVersionGates(
    KubernetesVersion version, const std::vector<VersionGates::Option>& options = {});

/// Sets the operating system the gates are decided for.
VersionGates::Option WithOSName(OSName name);

/// Whether gate is on; false for absent gates and unknown gates.
bool IsEnabled(const VersionGates* gates, const VersionGateID& gate);

/// Logs the version and every gate at INFO through the default logger.
void LogAll(const VersionGates* gates);

/// The summary of version_gates.json, gates sorted by ID.
VersionGatesSummary Summary(const VersionGates* gates);

}  // namespace pkg::versiongate

/*
 * Holds the table of gates and decides each one when a VersionGates object is built. The options
 * set the OS name first, then the version is reduced to its numbers and tested against each gate's
 * OS list and constraint. The results sit in a map that IsEnabled, LogAll and Summary read
 * afterwards without deciding anything again. Those three accept a null pointer.
 */
#include "pkg/versiongate/versiongate.h"

#include <algorithm>

#include "platform/semver/semver.h"
#include "platform/slog/logger.h"

namespace pkg::versiongate {

namespace semver = platform::semver;
namespace slog = platform::slog;

namespace {

struct GateRegistration {
  std::string constraint;
  std::vector<OSName> applies_to;  ///< empty: every operating system
};

// A gate added to this table is decided by NewVersionGates and listed by LogAll and Summary with
// no further change. The map is built on the first call and ordered by gate ID.
const std::map<VersionGateID, GateRegistration>& Registry() {
  static const std::map<VersionGateID, GateRegistration> registry = {
      {LumoraUsrReadOnly, {">= 1.36.0", {"lumora"}}},
      {LumoraUsrErofs, {">= 1.37.0", {"lumora"}}},
  };
  return registry;
}

// Major, minor and patch of the version, or nothing when no gate can be decided.
std::optional<semver::Version> ComparableVersion(const KubernetesVersion& version) {
  if (version.Source == SourceUnknown) return std::nullopt;  // the resolver has warned already
  auto parsed = semver::Parse(version.Raw, semver::Prefix::kOptional);
  if (!parsed) {
    slog::Warn(
        "resolved kubernetes version is not valid semver — every version gate defaults to disabled",
        "raw", version.Raw, "error", parsed.error());
    return std::nullopt;
  }
  // Pre-release and build parts are dropped because semantic versioning ranks 1.37.0-rc.1 below
  // 1.37.0. Cut to 1.37.0, a release candidate satisfies ">= 1.37.0".
  return semver::Version{parsed->major, parsed->minor, parsed->patch, "", "", false};
}

}  // namespace

std::shared_ptr<const VersionGates> NewVersionGates(
    KubernetesVersion version, const std::vector<VersionGates::Option>& options) {
  auto gates = std::make_shared<VersionGates>();
  gates->version_ = std::move(version);
  // Options must run before the loop below, which reads the OS name they set.
  for (const auto& option : options) option(*gates);

  const auto comparable = ComparableVersion(gates->version_);
  for (const auto& [id, reg] : Registry()) {
    // The entry is created before any of the skips below, so an undecidable gate is still present,
    // as false.
    bool& on = gates->resolved_[id];
    on = false;
    if (!comparable) continue;
    // Names are compared exactly: "Lumora" does not match "lumora", and an OS name left unset
    // matches no gate that lists systems.
    if (!reg.applies_to.empty() && std::find(reg.applies_to.begin(), reg.applies_to.end(),
                                             gates->os_name_) == reg.applies_to.end())
      continue;
    auto constraint = semver::Constraints::Parse(reg.constraint);
    if (!constraint) {
      slog::Warn("version gate has an unparseable constraint — defaulting to disabled", "gate", id,
                 "constraint", reg.constraint, "error", constraint.error());
      continue;
    }
    on = constraint->Check(*comparable);
  }
  return gates;
}

VersionGates::Option WithOSName(OSName name) {
  // The name is copied on each call, not moved out, so the same option can be applied to several
  // objects.
  return [name = std::move(name)](VersionGates& g) { g.os_name_ = name; };
}

bool IsEnabled(const VersionGates* gates, const VersionGateID& gate) {
  if (gates == nullptr) return false;
  auto it = gates->Resolved().find(gate);
  return it != gates->Resolved().end() && it->second;
}

void LogAll(const VersionGates* gates) {
  if (gates == nullptr) {
    slog::Info("version gates: none active (nil VersionGates)");
    return;
  }
  slog::Info("kubernetes version resolved", "raw", gates->Version().Raw, "source",
             gates->Version().Source);
  for (const auto& [id, on] : gates->Resolved())
    slog::Info("version gate", "gate", id, "enabled", on);
}

VersionGatesSummary Summary(const VersionGates* gates) {
  VersionGatesSummary out;
  if (gates == nullptr) {
    out.VersionSource = SourceUnknown;
    return out;
  }
  out.KubernetesVersion = gates->Version().Raw;
  out.VersionSource = gates->Version().Source;
  for (const auto& [id, on] : gates->Resolved()) {
    GateState state{id, "", {}, on};
    // Constraint and OS list are not kept in the resolved map, so they are fetched from the table
    // by ID.
    if (auto it = Registry().find(id); it != Registry().end()) {
      state.Constraint = it->second.constraint;
      state.AppliesTo = it->second.applies_to;
    }
    out.Gates.push_back(std::move(state));
  }
  std::sort(out.Gates.begin(), out.Gates.end(),
            [](const GateState& a, const GateState& b) { return a.ID < b.ID; });
  return out;
}

nlohmann::ordered_json VersionGatesSummary::ToJSON() const {
  auto gates = nlohmann::ordered_json::array();
  for (const auto& g : Gates)
    gates.push_back({{"id", g.ID},
                     {"constraint", g.Constraint},
                     {"applies_to", g.AppliesTo},
                     {"enabled", g.Enabled}});
  // The JSON library turns a braced list into an object when each element is a pair starting with
  // a string, hence the key and value pairs here.
  return {{"kubernetes_version", KubernetesVersion},
          {"version_source", VersionSource},
          {"os_name", OSName},
          {"os_version", OSVersion},
          {"gates", gates}};
}

}  // namespace pkg::versiongate

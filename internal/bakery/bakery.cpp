/*
 * Chooses and checks the baker for a specification's operating system, and works out which /usr
 * partition and file system a disk really gets. The factory goes by the OS name alone, while
 * BuildkitBaker checks that name against its own list before the full validation. The /usr queries
 * build on each other: the plain ones read the layout, and the Effective ones add the version
 * gates, so a null layout, a missing /usr or a closed gate all end in the same plain answer.
 */
#include "internal/bakery/bakery.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

#include "internal/bakery/validate.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace internal::bakery {

namespace errors = platform::errors;
namespace vg = pkg::versiongate;
namespace slog = platform::slog;

errors::Status BuildkitBaker::ValidateSpecs(const pkg::types::AnyBakeSpecs& spec) const {
  const std::string& name = spec.OS().Name;
  bool supported = false;
  // Names are compared exactly, so "Ubuntu" does not match "ubuntu".
  for (const auto& t : supportedOSTypes_) supported = supported || t == name;
  if (!supported)
    return errors::Fail(errors::Errorf("BuildkitBaker does not support OS {}", platform::gocompat::Quote(name)));
  return Validate(&spec);
}

errors::Status WMIBaker::Bake(const platform::context::Context&, const pkg::types::AnyBakeSpecs&, BakeOpts) {
  return errors::Fail(errors::New("internal/bakery: WMI baking is only supported on Windows (current platform: linux)"));
}

errors::Status WMIBaker::ValidateSpecs(const pkg::types::AnyBakeSpecs&) const {
  return errors::Fail(
      errors::New("internal/bakery: WMI config validation is only supported on Windows (current platform: linux)"));
}

std::unique_ptr<BuildkitBaker> NewBuildkitBaker() { return std::make_unique<BuildkitBaker>(); }
std::unique_ptr<WMIBaker> NewWMIBaker() { return std::make_unique<WMIBaker>(); }

errors::Result<std::unique_ptr<Baker>> BakeryFactory::CreateBaker(const pkg::types::AnyBakeSpecs& spec) const {
  const std::string& name = spec.OS().Name;
  if (name == "lumora" || name == "ubuntu" || name == "rhel") return std::unique_ptr<Baker>(NewBuildkitBaker());
  if (name == "windows") return std::unique_ptr<Baker>(NewWMIBaker());
  return errors::Fail(errors::Errorf("unsupported OS name: {}", name));
}

std::shared_ptr<const BakeryFactory> NewBakeryFactory() { return std::make_shared<const BakeryFactory>(); }

bool NeedsSeparateUsr(const pkg::types::DiskLayout* layout) { return layout && layout->Usr; }

bool IsUsrReadOnly(const pkg::types::DiskLayout* layout) {
  // NeedsSeparateUsr must come first: it rules out a null layout or null Usr before Usr is
  // dereferenced.
  return NeedsSeparateUsr(layout) && layout->Usr->Mode == pkg::types::PartitionModeReadOnly;
}

bool EffectiveNeedsSeparateUsr(const pkg::types::DiskLayout* layout, const vg::VersionGates* gates) {
  return vg::IsEnabled(gates, vg::LumoraUsrReadOnly) && NeedsSeparateUsr(layout);
}

bool EffectiveLumoraUsrReadOnly(const pkg::types::DiskLayout* layout, const vg::VersionGates* gates) {
  return vg::IsEnabled(gates, vg::LumoraUsrReadOnly) && IsUsrReadOnly(layout);
}

pkg::types::PartitionFilesystem EffectiveUsrFilesystem(const pkg::types::DiskLayout* layout,
                                                       const vg::VersionGates* gates) {
  // Past this check both layout and layout->Usr are known to be non-null, which the next line
  // relies on.
  if (!EffectiveNeedsSeparateUsr(layout, gates)) return "Ext4";
  const auto& fs = layout->Usr->Filesystem;
  if (fs.empty()) return "Ext4";
  // Only Erofs has a gate of its own; another name, such as "Xfs", passes through unchanged.
  if (fs == "Erofs" && !vg::IsEnabled(gates, vg::LumoraUsrErofs)) return "Ext4";
  return fs;
}

void LogGatedUsr(const pkg::types::DiskLayout* layout, const vg::VersionGates* gates) {
  if (!NeedsSeparateUsr(layout)) return;
  const auto summary = vg::Summary(gates);
  const auto tell = [&](const char* message, const std::string& id) {
    // Stays empty when the summary lists no gate with this id, as happens with null gates.
    std::string constraint;
    for (const auto& gate : summary.Gates)
      if (gate.ID == id) constraint = gate.Constraint;
    slog::Info(message, "gate", id, "constraint", constraint, "kubernetes",
               summary.KubernetesVersion);
  };
  if (!EffectiveNeedsSeparateUsr(layout, gates)) {
    tell("the disk layout's /usr partition is left out, /usr stays on the root file system: its "
         "version gate is off",
         vg::LumoraUsrReadOnly);
    // Without this return an Erofs layout would be reported twice, since a left-out /usr also has
    // the effective file system Ext4.
    return;
  }
  if (layout->Usr->Filesystem == "Erofs" && EffectiveUsrFilesystem(layout, gates) != "Erofs")
    tell("/usr is made as Ext4, not the Erofs the disk layout asks for: its version gate is off",
         vg::LumoraUsrErofs);
}

std::string DiskSizeBytes(const pkg::types::AnyBakeSpecs& spec) {
  const int64_t mb = spec.Disk().SizeMB;
  if (mb <= 0) return "0";
  // Widened before multiplying, as a large int64_t size times 1048576 overflows 64 bits. For
  // example, 20480 gives "21474836480".
  return fmt::format("{}", static_cast<__int128>(mb) * 1048576);
}

}  // namespace internal::bakery

#pragma once
// The bake driver's seam: the bake options handed to a baker, the bakers of the operating systems
// and the factory that picks one, and the queries on the /usr partition of a disk layout.

#include <memory>
#include <string>
#include <vector>

#include "internal/docker/baker.h"
#include "internal/docker/partitions.h"
#include "internal/docker/rootless_grub.h"
#include "internal/gates/gates.h"
#include "pkg/types/bake_specs.h"
#include "pkg/types/feature_flags.h"
#include "pkg/types/records.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::bakery {

/// An operating-system name a baker serves.
using OSType = std::string;

/// Everything the operating-system-independent stages hand to a baker. Passed by value.
struct BakeOpts {
  /// Boot identity for the boot-loader steps run inside the graph; absent on a mounted disk.
  std::shared_ptr<const docker::RootlessGRUBIdentity> RootlessGRUB;
  /// Plan of the partition images built inside the graph; absent on a loop device.
  std::shared_ptr<const docker::PartitionBuildSpec> Partitions;
  /// Host directory that receives the partition images.
  std::string PartitionsDir;
  /// How the final root file system becomes host files; absent: unpacked whole into mount.
  std::shared_ptr<docker::RootfsMaterialiser> Rootfs;
  /// Receives the artefacts and metadata files of the bake: in a bake of the SDK the staging
  /// folder of the artefacts folder, bearing its name, which becomes the artefacts folder once
  /// the bake succeeded.
  std::string ArtifactsDir;
  std::string CARoot;            ///< PEM roots installed into the image
  std::string BuildCARoot;       ///< PEM roots trusted by the build steps
  std::string BuildCARootExtra;  ///< extra PEM roots for the build steps only
  std::string TargetLetter;
  std::shared_ptr<const pkg::types::FeatureFlags> FeatureFlags;  ///< absent: all off
  pkg::versiongate::KubernetesVersion KubernetesVersion;
  std::shared_ptr<const pkg::versiongate::VersionGates> VersionGates;  ///< absent: all off
  bool LumoraUsrReadOnly = false;
  gates::RootlessDecision Rootless;
  bool UsrFilesystemErofs = false;
};

/// One operating system's bake.
class Baker {
 public:
  virtual ~Baker() = default;
  virtual platform::errors::Status Bake(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& spec,
                                        BakeOpts opts) = 0;
  virtual std::vector<OSType> GetSupportedOSTypes() const = 0;
  virtual platform::errors::Status ValidateSpecs(const pkg::types::AnyBakeSpecs& spec) const = 0;
};

/// The Linux flavours' baker.
class BuildkitBaker : public Baker {
 public:
  BuildkitBaker() : supportedOSTypes_{"ubuntu", "lumora", "rhel"} {}
  platform::errors::Status Bake(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& spec,
                                BakeOpts opts) override;
  std::vector<OSType> GetSupportedOSTypes() const override { return supportedOSTypes_; }
  /// The OS name must be a supported one; then the specification's own validation.
  platform::errors::Status ValidateSpecs(const pkg::types::AnyBakeSpecs& spec) const override;

 private:
  std::vector<OSType> supportedOSTypes_;
};

/// Stands for the Windows bake, which this platform cannot run: every operation refuses.
class WMIBaker : public Baker {
 public:
  platform::errors::Status Bake(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& spec,
                                BakeOpts opts) override;
  std::vector<OSType> GetSupportedOSTypes() const override { return {}; }
  platform::errors::Status ValidateSpecs(const pkg::types::AnyBakeSpecs& spec) const override;
};

std::unique_ptr<BuildkitBaker> NewBuildkitBaker();
std::unique_ptr<WMIBaker> NewWMIBaker();

/// Picks the baker of a specification's operating system. Stateless.
class BakeryFactory {
 public:
  virtual ~BakeryFactory() = default;
  /// "lumora", "ubuntu", "rhel": a BuildkitBaker; "windows": a WMIBaker; compared exactly.
  virtual platform::errors::Result<std::unique_ptr<Baker>> CreateBaker(const pkg::types::AnyBakeSpecs& spec) const;
};

std::shared_ptr<const BakeryFactory> NewBakeryFactory();

/// The layout has a /usr partition of its own.
bool NeedsSeparateUsr(const pkg::types::DiskLayout* layout);
/// NeedsSeparateUsr and the /usr mode is "ReadOnly".
bool IsUsrReadOnly(const pkg::types::DiskLayout* layout);
/// NeedsSeparateUsr, only while the gate "lumora-usr-readonly" is on.
bool EffectiveNeedsSeparateUsr(const pkg::types::DiskLayout* layout, const pkg::versiongate::VersionGates* gates);
/// IsUsrReadOnly, only while the gate "lumora-usr-readonly" is on.
bool EffectiveLumoraUsrReadOnly(const pkg::types::DiskLayout* layout, const pkg::versiongate::VersionGates* gates);
/// The /usr file system the disk gets: "Ext4" unless a separate /usr names another, and "Erofs"
/// only while the gate "lumora-usr-erofs" is on.
pkg::types::PartitionFilesystem EffectiveUsrFilesystem(const pkg::types::DiskLayout* layout,
                                                       const pkg::versiongate::VersionGates* gates);

/// Says at INFO where the version gates turn the /usr the layout asks for into another: a /usr of
/// its own left on the root file system (gate "lumora-usr-readonly" off), an Erofs /usr made as
/// Ext4 (gate "lumora-usr-erofs" off), naming the gate, its constraint and the Kubernetes version.
/// Nothing where the disk gets what the layout asks for.
void LogGatedUsr(const pkg::types::DiskLayout* layout, const pkg::versiongate::VersionGates* gates);

/// The disk size in bytes as decimal text; "0" for a size of 0 or less.
std::string DiskSizeBytes(const pkg::types::AnyBakeSpecs& spec);

}  // namespace internal::bakery

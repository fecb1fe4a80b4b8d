#pragma once
// The Ubuntu flavour (22.04 and 24.04): the raw root file system built on the distribution's
// base image, its hardening steps, and the system preparation that ends in the one final solve
// of the bake.
//
//   auto baker = NewUbuntuBaker(ctx, input, "20240102T030405Z");
//   auto raw = (*baker)->GetRawState(ctx);   // then the common and Kubernetes steps
//   auto st = (*baker)->ApplyCompliance(merged);
//   auto done = (*baker)->SysPrep(ctx, st, "artefacts");

#include <memory>
#include <string>
#include <vector>

#include "internal/docker/baker.h"
#include "internal/docker/partitions.h"
#include "internal/docker/rootless_grub.h"
#include "pkg/types/feature_flags.h"
#include "pkg/types/records.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/errors/errors.h"

namespace internal::docker {

class UbuntuBaker final : public LinuxBaker {
 public:
  State ApplyCompliance(const State& state) override;
  platform::errors::Result<State> GetRawState(const Context& ctx) override;
  platform::errors::Status SysPrep(const Context& ctx, const State& state, const std::string& output_dir) override;

  /// The graph of SysPrep up to the final solve: generalisation, offline repository, export
  /// scripts, repository clean-up and, with RootlessGRUB, the boot-loader files.
  platform::errors::Result<State> SysPrepState(const State& state) const;

  LinuxBakerConfig Config;
  std::string SnapshotTimestamp;  ///< blank: APT is not pinned
  std::shared_ptr<LinuxRepository> RepoConfigurator;
  std::shared_ptr<const pkg::versiongate::VersionGates> VersionGates;
  std::shared_ptr<const pkg::types::FeatureFlags> FeatureFlags;
  std::shared_ptr<const RootlessGRUBIdentity> RootlessGRUB;
  std::shared_ptr<const PartitionBuildSpec> Partitions;
  std::string PartitionsDir;
  std::shared_ptr<RootfsMaterialiser> Rootfs;
};

/// The raw Ubuntu root file system: the pre-process stage, the packages (custom ones by name,
/// or name=version), the forced removals, and the node's system files, units and settings,
/// ending with the release's own steps after which /bin/sh is bash. Package names and versions
/// that could not reach apt-get as one argument each are refused; an unsupported release fails.
platform::errors::Result<State> GetRawUbuntuState(const std::string& os_image, const std::string& os_version,
                                                  const std::string& build_ca_root, LinuxRepository& repos,
                                                  const std::string& sysctls,
                                                  const pkg::types::List<pkg::types::Package>& present,
                                                  const pkg::types::List<pkg::types::Package>& absent,
                                                  const std::string& snapshot_timestamp);

/// 22.04: dash stops being /bin/sh (debconf answer and reconfiguration); the Hyper-V KVP daemon
/// is disabled.
State GetRawUbuntu2204State(const State& state);
/// 24.04: /bin/sh becomes a link to /bin/bash.
State GetRawUbuntu2404State(const State& state);

/// Removes a package whatever depends on it, then takes it out of every Depends: line of the
/// dpkg status file: as a whole entry (with its architecture qualifier and version constraint)
/// or as one alternative; a line that named only it goes. Other names that merely contain it
/// are left alone.
State forceRemoveDebPackage(const State& state, const std::string& name);

/// The sed -E program of forceRemoveDebPackage for name.
std::string dpkgStatusDependsPurge(const std::string& name);

/// The offline repository: with BAKER_FF_UBUNTU_OFFLINE_PACKAGE_REPO on, the release's kernel
/// build packages with every dependency a bare system needs, in /opt/local-packages with an
/// index. Off (or no flags): the state as it is.
platform::errors::Result<State> buildSysPrepOfflineRepoState(const pkg::types::FeatureFlags* flags,
                                                             const std::string& os_version, const State& state);

/// The download, the index and the sources entry of the offline repository for packages; an
/// empty list leaves the state as it is.
State GetOfflinePackageRepoState(const std::vector<std::string>& packages, const State& state);

/// The packages of the offline repository of a release, composed afresh on every call.
platform::errors::Result<std::vector<std::string>> ubuntuOfflinePackages(const std::string& os_version);

}  // namespace internal::docker

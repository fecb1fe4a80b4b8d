#pragma once
// The seam between the bake driver and an operating-system flavour: what a flavour offers
// (LinuxBaker), how it handles repositories (LinuxRepository) and how the final root file system
// reaches the host (RootfsMaterialiser); the flavour's input and configuration records, and the
// factory that picks the flavour by operating-system name.

#include <memory>
#include <string>

#include "internal/docker/packages.h"
#include "pkg/types/feature_flags.h"
#include "pkg/types/records.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/buildengine/llb/state.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::docker {

using Context = platform::context::Context;
using State = platform::buildengine::llb::State;

/// The identity of the boot loader configured inside the graph.
struct RootlessGRUBIdentity;
/// What the partition images built inside the graph hold.
struct PartitionBuildSpec;

/// One operating-system flavour of a node image.
class LinuxBaker {
 public:
  virtual ~LinuxBaker() = default;
  /// Appends the flavour's hardening steps.
  virtual State ApplyCompliance(const State& state) = 0;
  /// The flavour's base graph: base image, repositories, packages and its own steps.
  virtual platform::errors::Result<State> GetRawState(const Context& ctx) = 0;
  /// Appends the generalisation steps and solves the whole graph into output_dir.
  virtual platform::errors::Status SysPrep(const Context& ctx, const State& state, const std::string& output_dir) = 0;
};

/// A flavour's package repositories.
class LinuxRepository {
 public:
  virtual ~LinuxRepository() = default;
  /// Disables the distribution's repositories when asked and adds the configured ones.
  virtual State AddCustomRepository(const State& state) = 0;
  /// Removes the configured repositories and treats the default ones by the lifecycle.
  virtual State CleanupCustomRepository(const State& state) = 0;
};

/// Turns the final root-file-system archive into host files.
class RootfsMaterialiser {
 public:
  virtual ~RootfsMaterialiser() = default;
  /// Reads the open archive (a tar stream) and returns the directory it filled.
  virtual platform::errors::Result<std::string> Materialise(int archive_fd) = 0;
};

struct BasicBakerInput {
  std::string OSName;  ///< "lumora", "rhel" or "ubuntu"
  std::string OSVersion;
  std::string OSImage;  ///< reference of the base image
  std::string KubernetesDistributionImage;
  std::string CARoot;       ///< certificate bundle installed into the image
  std::string BuildCARoot;  ///< certificate bundle trusted during the build
  pkg::types::RepositorySpecs RepositorySpec;
  pkg::types::List<pkg::types::Sysctl> Sysctls;
  pkg::types::PackageSpecs CustomPackages;
  std::shared_ptr<const pkg::versiongate::VersionGates> VersionGates;
  std::shared_ptr<const pkg::types::FeatureFlags> FeatureFlags;
  std::shared_ptr<const RootlessGRUBIdentity> RootlessGRUB;  ///< only when GRUB is set up in the graph
  std::shared_ptr<const PartitionBuildSpec> Partitions;      ///< only when partitions are built in the graph
  std::string PartitionsDir;                                 ///< host directory for the partition images
  std::shared_ptr<RootfsMaterialiser> Rootfs;                ///< absent: the whole archive is unpacked
};

struct LinuxBakerInput : BasicBakerInput {
  std::string SnapshotPin;           ///< Lumora snapshot repository address or Ubuntu snapshot time
  std::string SnapshotUpdateNumber;  ///< Lumora snapshot update number
  std::shared_ptr<const pkg::types::DiskLayout> DiskLayout;
};

/// The configuration every flavour fills from its input.
struct LinuxBakerConfig {
  std::string OSName;
  std::string OSVersion;
  std::string OSImage;
  std::string DiskSize;
  std::string KubernetesDistributionImage;
  std::string CARoot;
  std::string BuildCARoot;
  std::shared_ptr<LinuxRepositoryConfig> PackageRepoSrcConfig;
  std::string CustomSysctls;  ///< the whole kernel-tunables file (MergeSysctls)
  pkg::types::PackageSpecs CustomPackages;
  pkg::types::PartitionFilesystem UsrFilesystem;  ///< Lumora only
  bool Immutable = false;                         ///< Lumora only
};

/// The part of a flavour's configuration taken from the bake's input as it is: OS and
/// distribution images, CA bundles, custom packages, the rendered repository table, and the
/// input's kernel tunables merged over the flavour's base file.
LinuxBakerConfig ConfigFromInput(const BasicBakerInput& input, const LinuxRepositoryConfig& repos,
                                 std::string_view base_sysctls);

/// Makes the flavour of one bake's input.
class LinuxBakerFactory {
 public:
  explicit LinuxBakerFactory(LinuxBakerInput input) : input(std::move(input)) {}
  /// The flavour of the input's OSName ("rhel", "lumora", "ubuntu", matched exactly) or the
  /// flavour constructor's error; an unknown name fails with the image reference in the message.
  platform::errors::Result<std::unique_ptr<LinuxBaker>> CreateLinuxBaker(const Context& ctx) const;

 private:
  LinuxBakerInput input;
};

LinuxBakerFactory NewLinuxBakerFactory(const LinuxBakerInput& input);

/// The first of OSName, OSVersion, OSImage that is empty, as an error.
platform::errors::Status validateBasicBakerInput(const BasicBakerInput& input);

/// The flavour constructors the factory calls.
platform::errors::Result<std::unique_ptr<LinuxBaker>> NewRhelBaker(const BasicBakerInput& input);
platform::errors::Result<std::unique_ptr<LinuxBaker>> NewLumoraBaker(const BasicBakerInput& input,
                                                                     const std::string& snapshot_repo_url,
                                                                     const std::string& snapshot_update_number,
                                                                     std::shared_ptr<const pkg::types::DiskLayout> layout);
platform::errors::Result<std::unique_ptr<LinuxBaker>> NewUbuntuBaker(const Context& ctx, const BasicBakerInput& input,
                                                                     const std::string& snapshot_timestamp);

}  // namespace internal::docker

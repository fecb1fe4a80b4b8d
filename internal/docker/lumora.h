#pragma once
// Pieces of the Lumora flavour: its package lists, the read-only /usr decision, the snapshot pin
// and the package freeze of the system preparation.

#include <memory>
#include <string>
#include <vector>

#include "internal/docker/packages.h"
#include "pkg/types/records.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/buildengine/llb/state.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// The Lumora baseline, in install order; some names occur twice and are passed twice.
extern const std::vector<std::string> kLumoraBaselinePackages;
extern const std::vector<std::string> kLumoraKernelPackages;
/// Boot loader and compliance tools.
extern const std::vector<std::string> kLumoraGrubPackages;

/// Only Lumora "5" is built; anything else fails with "unsupported version of lumora - <v>".
platform::errors::Status initLumoraPackages(const std::string& version);

/// The install and removal lists of one bake: baseline, kernel, boot loader, erofs-utils for an
/// erofs /usr, then the custom packages.
MergedPackages LumoraPackageLists(const pkg::types::PartitionFilesystem& usr_filesystem,
                                  const pkg::types::PackageSpecs& custom);

/// How /usr is laid out: read-only (Immutable) and its file system.
struct LumoraUsrLayout {
  bool Immutable = false;
  pkg::types::PartitionFilesystem UsrFilesystem = pkg::types::PartitionFilesystemExt4;
};

/// The read-only gate is on with a /usr partition in the layout; the image is immutable when that
/// partition is read-only, and /usr is erofs when the erofs gate is on too and the partition asks
/// for erofs (whatever its mode).
LumoraUsrLayout lumoraUsrLayout(const pkg::versiongate::VersionGates* gates, const pkg::types::DiskLayout* layout);

/// Refuses a snapshot repository address that would add lines to the repository file.
platform::errors::Status CheckSnapshotRepoURL(const std::string& url);

/// The snapshot pin: the update number in /etc/zopk/vars/updatenumber, and the snapshot address
/// as a "snapshot=" line after each "enabled=" line of lumora.repo, with the other lumora-*.repo
/// files disabled and lumora.repo enabled. The address reaches the script as its argument, never
/// as script text. Empty values add no step.
platform::buildengine::llb::State postConfigureSnapshotRepos(const std::string& snapshot_repo_url,
                                                             const std::string& snapshot_update_number,
                                                             const platform::buildengine::llb::State& state);

/// What the Lumora base graph takes from the flavour's configuration.
struct LumoraGraphConfig {
  std::string CustomSysctls;
  pkg::types::PackageSpecs CustomPackages;
  pkg::types::PartitionFilesystem UsrFilesystem;
  std::string SnapshotRepoURL;
  std::string SnapshotUpdateNumber;
};

class LinuxRepository;

/// The Lumora base layer: the distribution image with the boot-loader script, the build CA
/// bundle, the snapshot pin, the repositories, the packages, and the system files, units and
/// settings of a node. Package names reach zopk as arguments of their own.
platform::buildengine::llb::State GetRawLumoraState(const std::string& os_image, const std::string& kubernetes_image,
                                                    const std::string& ca_bundle, LinuxRepository& repos,
                                                    const LumoraGraphConfig& cfg);

/// Hardening-playbook tags skipped on every Lumora image, and those skipped too when the SSH
/// server is removed.
extern const std::vector<std::string> kLumoraBaseSkipTags;
extern const std::vector<std::string> kLumoraSSHSkipTags;

/// Whether a package to remove is exactly "openssh" or "openssh-server".
bool sshAbsent(const pkg::types::List<pkg::types::Package>& present, const pkg::types::List<pkg::types::Package>& absent);

/// The hardening steps: system log and audit set-up, audit rules for privileged binaries, and the
/// STIG playbook with its skip list.
platform::buildengine::llb::State lumoraCompliance(const platform::buildengine::llb::State& state,
                                                   const pkg::types::PackageSpecs& custom);

/// Passes a kernel configuration with a line "CONFIG_EROFS_FS=y" or "=m"; fails on an empty one
/// and on one without such a line.
platform::errors::Status verifyKernelSupportsErofs(std::string_view kernel_config);

/// Drops the VARIANT_ID= and VARIANT= lines of /usr/lib/os-release and, for an immutable image,
/// appends VARIANT_ID=immutable and VARIANT="Immutable".
platform::buildengine::llb::State lumoraMarkVariant(const platform::buildengine::llb::State& state, bool immutable);

/// Freezes the package set: a line starting "excludepkgs" in zopk.conf becomes "excludepkgs="
/// followed by the blank-separated names of the installed packages.
platform::buildengine::llb::State lumoraPackageFreeze(const platform::buildengine::llb::State& state);

}  // namespace internal::docker

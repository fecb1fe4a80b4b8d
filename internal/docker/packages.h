#pragma once
// What every flavour shares about packages and repositories: how the specification's custom
// packages join a flavour's baseline list, what the two repository lifecycles mean for the build
// steps, how a repository name becomes a file name, and which package texts may reach a package
// manager at all.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/types/records.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// A flavour's repository handling, decided once from the specification.
struct LinuxRepositoryConfig {
  /// The clean-up removes the repository definitions the bake added.
  bool RemoveCustomRepos = false;
  /// The distribution's own definitions are disabled before the custom ones are added.
  bool DisableDefaultRepos = false;
  /// The clean-up enables the distribution's own definitions again (with DisableDefaultRepos).
  bool ReenableDefaultRepos = false;
  /// The flavour's repository records, in the order of the specification.
  std::vector<std::any> PackageSrcs;
};

/// How each flavour's package manager joins a package name and its version.
inline constexpr char kLumoraPackageSeparator[] = "-";
inline constexpr char kRhelPackageSeparator[] = "-";
inline constexpr char kUbuntuPackageSeparator[] = "=";

/// Joins name and version the way a package manager expects ("-" or "="); the bare name when
/// there is no version.
std::string FormatPackage(std::string_view name, std::string_view version, std::string_view separator);

struct MergedPackages {
  /// The baseline in its order, then each present package.
  std::vector<std::string> install;
  /// The names of the absent packages; none at all (not an empty list) without absent packages.
  std::optional<std::vector<std::string>> remove;
};

/// The install and remove lists of a flavour; the baseline itself is left as it is.
MergedPackages MergePackages(const std::vector<std::string>& baseline, const pkg::types::List<pkg::types::Package>& present,
                             const pkg::types::List<pkg::types::Package>& absent, std::string_view separator);

/// Logs at INFO that custom packages join the baseline of label, when count is at least 1.
void LogCustomPackagesInfo(std::string_view label, size_t count);

/// Refuses package names and versions that cannot be handed to a package manager as one
/// argument (pkg::types::PackageTextFault, which the specification's validation applies too;
/// this stays as the flavours' guard). The error names the text.
platform::errors::Status CheckPackageSpecs(const pkg::types::PackageSpecs& packages);

/// The repository configuration of the lifecycles: base "remove", "reenableAfterBake",
/// "alwaysKeep" or empty; custom "remove", "alwaysKeep" or empty. Values match exactly; the base
/// value is judged first. The repomd, deb and NuGet lists are accepted and not read.
platform::errors::Result<std::shared_ptr<LinuxRepositoryConfig>> generateRepositoryLifecycleFlags(
    std::vector<std::any> package_srcs, const pkg::types::List<pkg::types::Repomd>& repomds,
    const pkg::types::List<pkg::types::Deb>& debs, const pkg::types::List<pkg::types::NuGet>& nugets,
    const pkg::types::RepositoryLifecycle& custom, const pkg::types::RepositoryLifecycle& base);

/// The file-name form of a repository name: lower case, white-space runs as one "-", no blanks
/// at the ends; every other character unchanged.
std::string toSlugCase(std::string_view name);

}  // namespace internal::docker

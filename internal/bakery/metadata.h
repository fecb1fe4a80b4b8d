#pragma once
// The files a successful bake leaves beside its image in the artefacts directory:
// manifest.json (the build manifest the OVA stage and the image check read back),
// version_gates.json (the version gates the bake ran with) and generated-specs.yaml (the
// effective specification, for audit, secrets redacted).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/types/bake_specs.h"
#include "pkg/types/feature_flags.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/errors/errors.h"
#include "platform/slog/time.h"

namespace internal::bakery {

inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kVersionGatesFile[] = "version_gates.json";
inline constexpr char kBakeSpecsFile[] = "generated-specs.yaml";
/// The three above, sorted: every bake that succeeds writes them (one it cannot write fails it).
inline constexpr const char* kAlwaysWrittenMetadataFiles[] = {kBakeSpecsFile, kManifestFile,
                                                              kVersionGatesFile};

/// The metadata files a Linux bake of the operating system os_name leaves beside the disk and the
/// OVA, sorted: the three above, those the flavour's export scripts make in the image (every
/// flavour's package list, kernel configuration and system facts; the offline package list for
/// Ubuntu with BAKER_FF_UBUNTU_OFFLINE_PACKAGE_REPO only) and the archives of the repository
/// configuration and the kernel tunables. A bake that could not write some of them (their
/// failures are only warnings) has an incomplete set.
std::vector<std::string> ExpectedMetadataFiles(const std::string& os_name,
                                               const pkg::types::FeatureFlags* flags);

/// What the bake hands to the two JSON writers.
struct MetadataParams {
  /// The release's Kubernetes configuration; "kubernetes", "cni_plugins" and "containerd" are
  /// required.
  std::map<std::string, std::string> K8sConfig;
  std::string OSName;
  std::string OSVersion;
  std::string DiskSize;  ///< decimal bytes
  std::string ArtifactsDir;
  std::string MetadataName;
  std::string SnapshotUpdateNumber;  ///< Lumora's, else empty
  std::string SnapshotPin;  ///< Lumora's snapshot repository URL or Ubuntu's timestamp, else empty
  bool LumoraUsrReadOnly = false;
  bool UsrFilesystemErofs = false;
  std::shared_ptr<const pkg::versiongate::VersionGates> VersionGates;  ///< absent: every gate off
  std::shared_ptr<const pkg::types::FeatureFlags> FeatureFlags;        ///< absent: every flag off

  /// Every problem at once, one per line: an empty MetadataName (types::ErrMetadataNameMissing),
  /// then each required K8sConfig key that is missing, as types::ErrK8sConfigKeyMissing wrapped
  /// with the key (an empty value counts as present).
  platform::errors::Status Validate() const;
};

/// Writes manifest.json: compact JSON with <, > and & escaped, no final line end, build time
/// taken from now. Fails without writing when the parameters are invalid or the OS unknown.
platform::errors::Status GenerateOVFManifest(
    const MetadataParams& params, const platform::slog::Time& now = platform::slog::Time::Now());

/// Writes version_gates.json: the gates' summary with the OS name and version (uncut), compact
/// JSON without HTML escaping, ending with a line feed.
platform::errors::Status WriteVersionGatesFile(const MetadataParams& params);

/// Writes generated-specs.yaml into artifacts_dir: a three-line comment header, then the
/// specification's serialised form as block YAML with sorted keys.
platform::errors::Status WriteBakeSpecsFile(const pkg::types::AnyBakeSpecs& specs,
                                            const std::string& artifacts_dir);

/// "windows" for the OS name "windows", "linux" for any other.
std::string GetDistroType(std::string_view os_name);

/// The version part of an image name: "<version>+<suffix>" for "...<version>---<suffix>",
/// the trailing "-v<version>..." part, or the whole name when it has neither.
/// lumora-5-amd64-v1.36.0---corvan.1-dev.1 gives v1.36.0+corvan.1-dev.1.
std::string ExtractVersionFromMetadataName(std::string_view name);

}  // namespace internal::bakery

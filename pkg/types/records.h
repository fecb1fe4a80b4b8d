#pragma once
// The records a bake specification is made of: the operating system, the Kubernetes image, the
// disk, the OVF settings and the image name common to every system, and the packages,
// repositories, kernel settings, services, add-on layers and files of the Linux systems.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/types/file_mode.h"
#include "pkg/types/nullable.h"

namespace pkg::types {

/// Which OVA writer the OVA stage uses: empty and "standard" the standard one, "custom" the
/// custom one.
using BakeMode = std::string;
inline constexpr char BakeModeStandard[] = "standard";
inline constexpr char BakeModeCustom[] = "custom";

/// Mode of a separate /usr partition.
using PartitionMode = std::string;
inline constexpr char PartitionModeReadOnly[] = "ReadOnly";
inline constexpr char PartitionModeReadWrite[] = "ReadWrite";

/// A partition's file system.
using PartitionFilesystem = std::string;
inline constexpr char PartitionFilesystemExt4[] = "Ext4";
inline constexpr char PartitionFilesystemXfs[] = "Xfs";
inline constexpr char PartitionFilesystemErofs[] = "Erofs";
inline constexpr char PartitionFilesystemVfat[] = "Vfat";

/// What happens to package repositories after the bake.
using RepositoryLifecycle = std::string;
inline constexpr char RepositoryLifecycleRemove[] = "remove";
inline constexpr char RepositoryLifecycleAlwaysKeep[] = "alwaysKeep";
inline constexpr char RepositoryLifecycleReenableAfterBake[] = "reenableAfterBake";

/// Wanted state of a systemd unit; empty leaves it unchanged.
using ServiceStatus = std::string;
inline constexpr char ServiceStatusEnabled[] = "enabled";
inline constexpr char ServiceStatusDisabled[] = "disabled";

/// Wanted mask state of a systemd unit; empty leaves it unchanged.
using ServiceMask = std::string;
inline constexpr char ServiceMaskMasked[] = "masked";
inline constexpr char ServiceMaskUnmasked[] = "unmasked";

struct OSSpecs {
  std::string Name;     ///< "lumora", "ubuntu", "rhel" or "windows"
  std::string Version;  ///< "5", "22.04", "24.04", "9", "2022"
  std::string Image;    ///< OCI reference (Linux) or installation image path (Windows)

  /// Name is exactly "windows".
  bool IsWindows() const { return Name == "windows"; }
};

struct KubernetesSpecs {
  std::string Image;  ///< OCI reference of the Kubernetes distribution image
};

struct PartitionSpecs {
  PartitionMode Mode;
  PartitionFilesystem Filesystem;  ///< empty: the default
};

struct DiskLayout {
  std::shared_ptr<PartitionSpecs> Usr;  ///< present when /usr is a partition of its own
  PartitionFilesystem Root;             ///< empty: the default
};

struct DiskSpecs {
  int64_t SizeMB = 0;
  /// Absent for the standard layout. Shared by every copy of the record.
  std::shared_ptr<DiskLayout> Layout;
};

struct OVFSpecs {
  int64_t DravoVersion = 0;  ///< virtual hardware version; 0: the default
  StringMap Properties;      ///< custom OVF product properties
  int64_t NumCPUs = 0;       ///< 0: the default
  int64_t MemoryMB = 0;      ///< 0: the default
};

struct MetadataSpecs {
  std::string Name;  ///< image name: artefacts sub-directory, OVA file and build manifest
};

struct Package {
  std::string Name;
  std::string Version;  ///< empty: any
};

struct PackageSpecs {
  List<Package> Present;
  List<Package> Absent;
};

/// A yum-style repository.
struct Repomd {
  std::string Name;
  std::string BaseURL;
  bool Enabled = false;
  bool SSLVerify = false;
  int32_t Priority = 0;
  std::string Snapshot;  ///< URL of a snapshot list ($releasever, $basearch allowed); empty: none
  bool SkipMdFilelists = false;
};

/// An apt repository.
struct Deb {
  std::string Name;
  std::string URL;
  List<std::string> Suites;
  List<std::string> Components;
  std::string GPGKey;    ///< URL of the signing key; empty: none
  std::string Snapshot;  ///< "yes", "no", a UTC time YYYYMMDDTHHMMSSZ, or empty
};

struct NuGet {
  std::string Name;
  std::string URL;
};

struct RepositorySpecs {
  List<Repomd> Repomds;
  List<Deb> Debs;
  List<NuGet> NuGets;
  RepositoryLifecycle CustomRepoLifecycle;
  RepositoryLifecycle BaseRepoLifecycle;
};

struct Sysctl {
  std::string Key;
  std::string Value;
};

struct KernelParam {
  std::string Key;
  std::string Value;
};

struct KernelSpecs {
  List<KernelParam> Parameters;
};

struct ServiceSpec {
  std::string Name;  ///< systemd unit with its type suffix
  ServiceStatus Status;
  ServiceMask Mask;
  bool Override = false;  ///< enable with force
};

/// An add-on package bundle placed into the image's local registry.
struct BriscoPackageLayerSpec {
  std::string Name;               ///< also the last part of its OVF property key
  std::string RepoPath;           ///< repository path in the image's local registry
  std::string ThickBundleSource;  ///< local path, or http:// or https:// URL
  std::string SHA256;             ///< expected digest of the bundle
};

struct FileSpec {
  std::string Source;       ///< local path, or http or https URL
  std::string Destination;  ///< absolute path inside the image
  FileMode Mode = 0;        ///< 0: 0644
};

/// A Debian snapshot setting as stored: trimmed; "yes" and "no" in any case lower-cased; other
/// texts (timestamps) keep their case.
std::string NormalizeDebSnapshot(std::string_view snapshot);

/// Whether text is a URL whose scheme is http or https, in any case.
bool IsURLSource(std::string_view text);

}  // namespace pkg::types

#pragma once
// The bake configuration file: an object of kind Image (imageconfiguration.corvan.com/v1alpha1)
// that a user writes, in YAML or JSON, to describe one node image. Every key is optional when
// read. Optional records and values are std::optional; lists remember whether they were given
// at all. The records are plain values, so a copy shares nothing with its source.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quantity/quantity.h"

namespace api::v1alpha1 {

inline constexpr char GroupName[] = "imageconfiguration.corvan.com";
inline constexpr char Version[] = "v1alpha1";
/// "imageconfiguration.corvan.com/v1alpha1"
inline constexpr char APIVersion[] = "imageconfiguration.corvan.com/v1alpha1";
inline constexpr char KindImage[] = "Image";

/// A list that may be absent: absent (never given) differs from given and empty.
template <typename T>
using List = std::optional<std::vector<T>>;

/// Texts whose allowed values are checked on the bake specification, not here.
using RepositoryLifecycle = std::string;
using StatusType = std::string;
using MaskType = std::string;
using WindowsRegistryType = std::string;
using PartitionMode = std::string;
using PartitionFilesystem = std::string;
/// "yes", "no", a timestamp, or empty; a boolean in the file reads as "yes" or "no".
using DebSnapshot = std::string;

struct TypeMeta {
  std::string APIVersion;
  std::string Kind;

  bool operator==(const TypeMeta&) const = default;
};

/// Object metadata; only Name is used (it names the image).
struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<std::map<std::string, std::string>> Annotations;
  List<std::string> Finalizers;

  bool operator==(const ObjectMeta&) const = default;
};

struct OSSpec {
  std::string Name;         ///< "lumora", "ubuntu", "rhel" or "windows": selects the specification
  std::string Version;      ///< for Ubuntu, exactly "24.04" selects 24.04, anything else 22.04
  std::string Image;        ///< OCI reference (Linux) or installation image (Windows)
  std::string GandrelPath;  ///< guest-tools installer (Windows)
  std::string VirtualSwitch;  ///< virtual switch name (Windows)

  bool operator==(const OSSpec&) const = default;
};

struct KubernetesSpec {
  std::string Image;  ///< OCI reference of the Kubernetes distribution image

  bool operator==(const KubernetesSpec&) const = default;
};

struct Package {
  std::string Name;
  std::string Version;  ///< empty: any; ignored for absent packages

  bool operator==(const Package&) const = default;
};

struct PackageSpec {
  List<Package> Present;
  List<Package> Absent;

  bool operator==(const PackageSpec&) const = default;
};

/// A yum-style repository (Lumora, RHEL).
struct Repomd {
  std::string Name;
  std::string BaseURL;
  std::optional<bool> Enabled;  ///< absent is not false: it defaults to true
  bool SSLVerify = false;       ///< always true after defaulting
  int32_t Priority = 0;         ///< 0 defaults to 99
  std::string Snapshot;
  bool SkipMdFilelists = false;

  bool operator==(const Repomd&) const = default;
};

/// An apt repository (Ubuntu).
struct Deb {
  std::string Name;
  std::string URL;
  List<std::string> Suites;
  List<std::string> Components;
  std::string GPGKey;  ///< URL of the signing key
  DebSnapshot Snapshot;

  bool operator==(const Deb&) const = default;
};

/// A NuGet source (Windows).
struct NuGet {
  std::string Name;
  std::string Location;  ///< source URL

  bool operator==(const NuGet&) const = default;
};

struct RepositorySpec {
  List<Repomd> Repomds;
  List<Deb> Debs;
  List<NuGet> NuGets;
  /// Lumora: URL of the snapshot repository; Ubuntu: snapshot timestamp; refused elsewhere.
  std::string SnapshotPin;
  RepositoryLifecycle CustomRepoLifecycle;
  RepositoryLifecycle BaseRepoLifecycle;

  bool operator==(const RepositorySpec&) const = default;
};

/// A systemd unit to enable, disable, mask or unmask.
struct ServiceOpts {
  std::string Name;
  StatusType Status;      ///< "enabled" or "disabled"
  MaskType Mask;          ///< "masked" or "unmasked"
  bool Override = false;  ///< enable with force

  bool operator==(const ServiceOpts&) const = default;
};

struct Sysctl {
  std::string Key;
  std::string Value;

  bool operator==(const Sysctl&) const = default;
};

struct KernelParameter {
  std::string Name;
  std::string Value;

  bool operator==(const KernelParameter&) const = default;
};

struct WindowsRegistry {
  std::string Key;
  std::string Name;
  WindowsRegistryType Type;
  std::string StringValue;
  std::optional<int64_t> IntegerValue;

  bool operator==(const WindowsRegistry&) const = default;
};

struct Dravo {
  int64_t Version = 0;  ///< virtual hardware version of the OVA

  bool operator==(const Dravo&) const = default;
};

struct CustomOVFProperties {
  v1alpha1::Dravo Dravo;

  bool operator==(const CustomOVFProperties&) const = default;
};

struct WindowsLocalAccount {
  std::string Name;
  std::string Password;  ///< secret
  std::string Description;
  std::string DisplayName;
  std::string Group;

  bool operator==(const WindowsLocalAccount&) const = default;
};

struct WindowsProperties {
  List<WindowsLocalAccount> LocalAccounts;
  bool IgnoreGossFailures = false;

  bool operator==(const WindowsProperties&) const = default;
};

struct PartitionSpec {
  PartitionMode Mode;              ///< "ReadOnly" or "ReadWrite"
  PartitionFilesystem Filesystem;  ///< "Ext4" or "Erofs" for /usr

  bool operator==(const PartitionSpec&) const = default;
};

/// A separate /usr partition (Lumora).
struct DiskLayout {
  std::optional<PartitionSpec> Usr;

  bool operator==(const DiskLayout&) const = default;
};

struct Spec {
  v1alpha1::OSSpec OSSpec;
  v1alpha1::KubernetesSpec KubernetesSpec;
  std::optional<PackageSpec> Packages;
  std::optional<v1alpha1::RepositorySpec> RepositorySpec;
  List<ServiceOpts> Services;
  List<Sysctl> Sysctls;
  List<KernelParameter> KernelParameters;
  List<WindowsRegistry> WindowsRegistries;
  std::optional<v1alpha1::CustomOVFProperties> CustomOVFProperties;
  std::optional<v1alpha1::WindowsProperties> WindowsProperties;
  /// Size of the disk image; 20Gi after defaulting when absent.
  std::optional<platform::quantity::Quantity> DiskSize;
  std::optional<v1alpha1::DiskLayout> DiskLayout;

  bool operator==(const Spec&) const = default;
};

/// The document.
struct Image {
  v1alpha1::TypeMeta TypeMeta;
  v1alpha1::ObjectMeta ObjectMeta;  ///< "metadata"
  v1alpha1::Spec Spec;

  /// A copy that shares nothing with this object.
  std::unique_ptr<Image> DeepCopyObject() const { return std::make_unique<Image>(*this); }

  bool operator==(const Image&) const = default;
};

/// Copies in into out: every list, optional record, optional value and the quantity is copied,
/// so nothing is shared.
template <typename T>
void DeepCopyInto(const T& in, T& out) {
  out = in;
}

/// A new copy of *in; absent (nullptr) for absent.
template <typename T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in ? std::make_unique<T>(*in) : nullptr;
}

}  // namespace api::v1alpha1

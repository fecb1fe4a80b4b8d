#pragma once
// The bake specification: the effective, fully defaulted description of one node image of one
// variant. It is filled once (from a configuration file or from a variant's defaults), then
// only read: every stage sees it as an AnyBakeSpecs, and stages that need the Linux or the
// Windows parts ask for AnyLinuxBakeSpecs or AnyWindowsBakeSpecs with dynamic_cast.
//
// Accessors return references into the specification; callers treat them as read-only. The
// disk layout is shared by reference, so a stage that settles the layout's defaults changes it
// for every later reader.

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/types/nullable.h"
#include "pkg/types/records.h"
#include "pkg/types/variant_id.h"
#include "pkg/types/windows_specs.h"
#include "platform/errors/errors.h"
#include "platform/slog/value.h"

namespace pkg::types {

/// What every specification answers.
class AnyBakeSpecs {
 public:
  virtual ~AnyBakeSpecs() = default;

  virtual types::BakeMode BakeMode() const = 0;
  virtual const DiskSpecs& Disk() const = 0;
  virtual const KubernetesSpecs& Kubernetes() const = 0;
  virtual const MetadataSpecs& Metadata() const = 0;
  virtual const OSSpecs& OS() const = 0;
  virtual const OVFSpecs& OVF() const = 0;
  /// Nothing, or every problem of the specification joined into one error.
  virtual platform::errors::Status Validate() const = 0;
  virtual const VariantID& Variant() const = 0;

  /// The multi-line summary printed for people.
  virtual std::string String() const = 0;
  /// The summary group written to logs.
  virtual platform::slog::Value LogValue() const = 0;
  /// The serialised form: field names as keys, in declared order, secrets redacted.
  virtual nlohmann::ordered_json ToJSON() const = 0;
};

/// What the Linux specifications answer besides.
class AnyLinuxBakeSpecs : public virtual AnyBakeSpecs {
 public:
  virtual const List<BriscoPackageLayerSpec>& BriscoPackageLayers() const = 0;
  /// The repositories, packages and files, one section each, for people.
  virtual std::string Details() const = 0;
  virtual const List<FileSpec>& Files() const = 0;
  virtual const KernelSpecs& Kernel() const = 0;
  virtual const PackageSpecs& Packages() const = 0;
  virtual const RepositorySpecs& Repositories() const = 0;
  virtual const List<ServiceSpec>& Services() const = 0;
  virtual const List<Sysctl>& Sysctls() const = 0;
};

/// What the Windows specification answers besides.
class AnyWindowsBakeSpecs : public virtual AnyBakeSpecs {
 public:
  virtual const WindowsSpecs& Windows() const = 0;
};

/// Specifications whose OVF settings can be replaced.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual void SetOVF(const OVFSpecs& ovf) = 0;
};

/// The fields and operations common to every specification.
class BaseBakeSpecs : public virtual AnyBakeSpecs, public Setter {
 public:
  types::VariantID VariantID;
  types::OSSpecs OSSpecs;
  KubernetesSpecs KubernetesSpec;
  DiskSpecs DiskSpec;
  OVFSpecs OVFSpec;
  types::BakeMode BakeModeValue;
  MetadataSpecs MetadataSpec;

  types::BakeMode BakeMode() const override { return BakeModeValue; }
  const DiskSpecs& Disk() const override { return DiskSpec; }
  const KubernetesSpecs& Kubernetes() const override { return KubernetesSpec; }
  const MetadataSpecs& Metadata() const override { return MetadataSpec; }
  const types::OSSpecs& OS() const override { return OSSpecs; }
  const OVFSpecs& OVF() const override { return OVFSpec; }
  const types::VariantID& Variant() const override { return VariantID; }

  /// The rules every specification shares: OS, Kubernetes image, disk size, image name, OVF
  /// settings and bake mode.
  platform::errors::Status Validate() const override;

  void SetBakeMode(types::BakeMode mode) { BakeModeValue = std::move(mode); }
  /// Stores the numbers and a copy of the properties, so later changes to ovf stay outside.
  void SetOVF(const OVFSpecs& ovf) override;

  /// "BaseBakeSpecs{...}": variant, OS, Kubernetes, disk and image name, then the bake mode
  /// when it is set and not "standard" and the number of OVF properties when there are any.
  std::string String() const override;
  platform::slog::Value LogValue() const override;

 protected:
  std::vector<platform::slog::Attr> CommonLogAttrs() const;
  void AppendCommonJSON(nlohmann::ordered_json& j) const;
};

/// The fields and operations common to the Linux specifications.
class BaseLinuxBakeSpecs : public BaseBakeSpecs, public virtual AnyLinuxBakeSpecs {
 public:
  PackageSpecs PackageSpec;
  RepositorySpecs RepoSpecs;
  List<Sysctl> SysctlList;
  KernelSpecs KernelSpec;
  List<ServiceSpec> ServiceList;
  List<BriscoPackageLayerSpec> BriscoPackageLayersList;
  List<FileSpec> FileList;

  const List<BriscoPackageLayerSpec>& BriscoPackageLayers() const override { return BriscoPackageLayersList; }
  const List<FileSpec>& Files() const override { return FileList; }
  const KernelSpecs& Kernel() const override { return KernelSpec; }
  const PackageSpecs& Packages() const override { return PackageSpec; }
  const RepositorySpecs& Repositories() const override { return RepoSpecs; }
  const List<ServiceSpec>& Services() const override { return ServiceList; }
  const List<Sysctl>& Sysctls() const override { return SysctlList; }
  std::string Details() const override;
  /// The shared rules, then those of repositories, packages, kernel settings, services, add-on
  /// layers and files.
  platform::errors::Status Validate() const override;

  void SetFiles(List<FileSpec> files) { FileList = std::move(files); }
  void SetBriscoPackageLayers(List<BriscoPackageLayerSpec> layers) { BriscoPackageLayersList = std::move(layers); }
  void SetRepositories(RepositorySpecs repos) { RepoSpecs = std::move(repos); }
  void AppendRepomd(Repomd repo) { RepoSpecs.Repomds.push_back(std::move(repo)); }
  void AppendDeb(Deb deb) { RepoSpecs.Debs.push_back(std::move(deb)); }
  void AppendBriscoPackageLayer(BriscoPackageLayerSpec layer) { BriscoPackageLayersList.push_back(std::move(layer)); }

  /// "BaseLinuxBakeSpecs{...}": variant, OS, Kubernetes, disk, counts of packages,
  /// repositories, sysctls, services and files, and the image name.
  std::string String() const override;
  platform::slog::Value LogValue() const override;

 protected:
  void AppendLinuxJSON(nlohmann::ordered_json& j) const;
};

class LumoraBakeSpecs final : public BaseLinuxBakeSpecs {
 public:
  std::string SnapshotRepoURL;       ///< http(s) URL of the snapshot repository; empty: none
  std::string SnapshotUpdateNumber;  ///< the snapshot update to pin

  platform::errors::Status Validate() const override;
  std::string Details() const override;
  nlohmann::ordered_json ToJSON() const override;
};

class UbuntuBakeSpecs final : public BaseLinuxBakeSpecs {
 public:
  std::string SnapshotTimestamp;  ///< UTC time YYYYMMDDTHHMMSSZ of the snapshot; empty: none

  platform::errors::Status Validate() const override;
  nlohmann::ordered_json ToJSON() const override;
};

class RhelBakeSpecs final : public BaseLinuxBakeSpecs {
 public:
  platform::errors::Status Validate() const override;
  nlohmann::ordered_json ToJSON() const override;
};

class WindowsBakeSpecs final : public BaseBakeSpecs, public virtual AnyWindowsBakeSpecs {
 public:
  WindowsSpecs WindowsSpec;

  const WindowsSpecs& Windows() const override { return WindowsSpec; }

  platform::errors::Status Validate() const override;
  nlohmann::ordered_json ToJSON() const override;
};

}  // namespace pkg::types

#pragma once
// Rewrites the Kubernetes release metadata that the distribution image brought (cache/metadata)
// for the image being baked: the release takes a name and version ending in the bake's release
// suffix, every OS image a name made of its OS, version, architecture, Kubernetes version and
// suffix, and the bootstrap template, add-on files, static resources and kubernetes_config.json
// follow. Files are changed in place one after the other; a failure part way leaves what was
// already rewritten.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/versiongate/versiongate.h"
#include "platform/errors/errors.h"

namespace internal::ova {

/// The artefacts folder does not end with any of the rewritten OS image names.
extern const platform::errors::Error ErrOSImageNameMismatch;

/// The static-resources file inside the metadata folder.
inline constexpr char kStaticResourcesDir[] = "static-resources";
inline constexpr char kStaticResourcesFile[] = "corvan-system.kr.addon.staticresources.yaml";

/// What the walk of the metadata folder's "config" folder found.
struct ConfigFolderScan {
  std::string K8sVersion;  ///< Kubernetes version used in the OS image names
  std::string KRName;
  std::string NewKRName;
  std::string KRVersion;
  std::string NewKRVersion;
  std::string KRFile;
  std::string CBTFile;
  std::vector<std::string> OSImageFiles;
  std::vector<std::string> AddonFiles;
  std::string StaticResourcesFile;  ///< empty when the file does not exist
};

/// Fails when the metadata folder or one of the folders the stage reads in it is a symbolic
/// link: the tree comes from the distribution image, and its files would be read and rewritten
/// wherever the link points. Missing folders pass.
platform::errors::Status CheckMetadataFolders(const std::string& metadata_folder);

/// The whole rewrite, in order: walk, OS images, name check, release, bootstrap template,
/// add-on files, static resources, kubernetes_config.json.
platform::errors::Status UpdateQKRMetadata(const std::string& kubernetes_config_path,
                                           const std::string& os_image_name_stem,
                                           const std::string& metadata_folder,
                                           const std::string& release_suffix,
                                           const std::string& artifacts_dir,
                                           const std::string& distribution_image);

platform::errors::Result<ConfigFolderScan> ConfigFolderWalk(const std::string& metadata_folder,
                                                            const std::string& release_suffix,
                                                            const std::string& artifacts_dir);

/// The parts joined with "-", then "-" and as much of the suffix as keeps the name within 63
/// bytes; a join of 62 bytes or more takes no suffix.
std::string FormatName(std::string_view suffix, const std::vector<std::string>& parts);

/// The version and its "+" written as "-" and as "---", each with and without a leading "v";
/// nothing for a blank version.
std::vector<std::string> VersionVariants(std::string_view version);

/// Replaces, in one pass over text, every occurrence of each old variant by the new variant at
/// the same position; the longest old variant wins where several match, and replaced text is
/// never matched again.
std::string ReplaceVersionVariants(std::string_view text, std::string_view old_version,
                                   std::string_view new_version);

/// The text before the first "---", else before the first "+", else the whole version.
std::string StripK8sVendorQualifier(std::string_view version);

/// The Kubernetes version in a folder name such as ubuntu-2204-amd64-v1.33.1-rel.3: the pieces
/// from the first one that begins with "v", the trailing suffix removed; empty when none does.
std::string ExtractK8sVersionFromFolderName(std::string_view base, std::string_view suffix);

/// The Kubernetes version an image name carries, with the name's release suffix: with "---" in
/// the name, from the piece before the first "---" up to the suffix (v1.36.0---corvan.1 of
/// lumora-5-amd64-v1.36.0---corvan.1-rel.1); otherwise the version the OS images are named after
/// (ExtractK8sVersionFromFolderName). Empty when the name carries none.
std::string NameKubernetesVersion(std::string_view name, std::string_view suffix);

/// Whether the Kubernetes version an image name carries (NameKubernetesVersion) is the one
/// resolved for the distribution image. Compared are what both carry: the major, minor and patch
/// numbers, the pre-release part, and the build part ("+", "_" or "---" and what follows) when
/// the version came from the image's annotation; a name that carries a version which does not
/// read as one disagrees. Nothing to compare (the name carries no version, the resolved one is
/// unknown or not a version) is agreement. The error names both versions and the image.
platform::errors::Status CheckNameKubernetesVersion(
    std::string_view name, std::string_view suffix,
    const pkg::versiongate::KubernetesVersion& resolved, std::string_view image);

/// The name cut before its first "---" (else "+") with "-" and the suffix appended; unchanged
/// when it holds neither.
std::string NormalizeQKRName(std::string_view name, std::string_view suffix);

/// The last element of a path, as a file name ("." for an empty path, "/" for the root).
std::string Base(std::string_view path);

}  // namespace internal::ova

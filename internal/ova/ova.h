#pragma once
// The OVA stage: the VMDK made from the raw disk, then the OVA around it. The standard writer
// rewrites the release metadata for the image and builds the product properties first; both
// writers then write the descriptor, the OVA manifest, the OVA and its checksum file into the
// artefacts directory, all named after the build manifest's build_name.
//
// Every step runs under the bake's context: the conversion program is stopped when it is
// cancelled, the writers look at it between their steps and inside their copies and hashes (a
// large VMDK stops within moments), and a stopped stage fails with the context's error, logging
// no success of a step after it. Each file appears under its name only once complete; the files
// a failed or stopped stage did complete stay where they are, for the bake gives the stage a
// staging folder of its own as the artefacts directory and drops it unless the stage succeeded.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/bakery/bakery.h"
#include "pkg/types/bake_specs.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::ova {

/// Assembles the raw disk at the given path, running the operating system's bake into it: disk
/// creation of the disk stage, or a stand-in in tests.
using DiskMaker = std::function<platform::errors::Status(const pkg::types::AnyBakeSpecs&,
                                                         const std::string& raw_disk_path, bakery::BakeOpts)>;

/// The working paths, relative to the working directory.
struct QKRMetadata {
  std::string QKRMetadataPath = "cache/metadata";
  std::string KubernetesConfigPath = "cache/metadata/kubernetes_config.json";
  std::string CustomOVFPropertiesPath = "cache/custom_ovf_properties.json";
};

/// The raw disk a bake leaves in its cache, and the path the converter is given for it.
inline constexpr char kRawDiskPath[] = "cache/raw-disk.img";
inline constexpr char kRawDiskSource[] = "./cache/raw-disk.img";
/// Beside the kept raw disk, written last once the disk and its metadata files are kept: the
/// identifier of the specification it was made for (SpecsID and a line end), then a line for each
/// metadata file kept, in the order of the names: the SHA-256 of its bytes ("sha256:<hex>"), a
/// space and its name.
inline constexpr char kRawDiskSpecsPath[] = "cache/raw-disk.img.specs";
/// Beside the kept raw disk: the metadata files its bake wrote into the artefacts folder
/// (manifest.json and the others), which every bake that reuses the disk ships with it.
inline constexpr char kRawDiskMetadataPath[] = "cache/raw-disk.img.metadata";

/// The identifier of a specification: "sha256:" and the digest of its serialised form (every
/// field, so another size, layout, package or repository gives another identifier). What the
/// images named in it hold is not part of it.
platform::errors::Result<std::string> SpecsID(const pkg::types::AnyBakeSpecs& specs);

/// The whole stage: VMDK, then OVA. Of opts the stage itself reads ArtifactsDir (which holds
/// manifest.json and receives the VMDK and the OVA); disk creation gets all of them. For the
/// standard writer an artefacts folder without a release suffix (GetQKRSuffix), or whose name
/// carries another Kubernetes version than opts.KubernetesVersion (CheckNameKubernetesVersion),
/// is refused first, before any disk is made. A bake whose context is cancelled before the stage
/// ends fails with its error and logs no success of a step after it.
platform::errors::Status Bake(const platform::context::Context& ctx,
                              const pkg::types::AnyBakeSpecs& specs, bakery::BakeOpts opts);
/// Bake with the raw disk made by create_disk.
platform::errors::Status Bake(const platform::context::Context& ctx,
                              const pkg::types::AnyBakeSpecs& specs, bakery::BakeOpts opts,
                              const DiskMaker& create_disk);

/// The metadata name followed by "-disk1.vmdk".
std::string GenerateVMDKNameFromMetadata(const std::string& name);

/// Makes ArtifactsDir/vmdk_name from the cached raw disk when it was made for specs (its
/// recorded SpecsID matches) and its bake's metadata files are kept beside it as recorded
/// (manifest.json among them; the folder holds the recorded files and nothing else, each a
/// regular file with its recorded digest), which are then copied into ArtifactsDir once all were
/// checked; or else from a new one made by create_disk in its place, whose bake's files in
/// ArtifactsDir are then kept beside it and recorded. A record that names no kept file (one of an
/// earlier version) vouches for none: the disk is made anew. Stopped by ctx, it stops the disk's
/// build or the conversion.
platform::errors::Status CreateVMDK(const platform::context::Context& ctx,
                                    const pkg::types::AnyBakeSpecs& specs,
                                    const std::string& vmdk_name, const bakery::BakeOpts& opts,
                                    const DiskMaker& create_disk);

/// Refuses to overwrite an existing VMDK, then runs vmdk-convert under ctx, which stops it when
/// ctx is cancelled (the VMDK appears under its name only once complete) and fails with ctx's
/// error.
platform::errors::Status ConvertImageToVMDK(const platform::context::Context& ctx,
                                            const std::string& artifacts_dir,
                                            const std::string& vmdk_name);

/// Writes the OVA with the writer the bake mode selects.
platform::errors::Status GenerateOVA(const platform::context::Context& ctx,
                                     const pkg::types::AnyBakeSpecs& specs,
                                     const std::string& vmdk_name, const bakery::BakeOpts& opts);
platform::errors::Status GenerateQKROVA(const platform::context::Context& ctx,
                                        const pkg::types::AnyBakeSpecs& specs,
                                        const std::string& vmdk_name, const bakery::BakeOpts& opts);
platform::errors::Status GenerateCustomOVA(const platform::context::Context& ctx,
                                           const pkg::types::AnyBakeSpecs& specs,
                                           const std::string& vmdk_name,
                                           const bakery::BakeOpts& opts);

/// Appends the working directory's "bin" folder to PATH.
platform::errors::Status SetPath();

/// The release suffix at the end of the artefacts folder's name.
platform::errors::Result<std::string> GetQKRSuffix(const std::string& artifacts_dir);

/// The OS image name stem: name, "-", version without its first ".", "-efi".
std::string OSImageNameStem(const std::string& os_name, const std::string& os_version);

/// Writes descriptor, OVA manifest, OVA and checksum file. The manifest and property paths are
/// taken as given; the VMDK name is relative to the artefacts directory. Stopped by ctx, it fails
/// with ctx's error, the file it was writing not there.
platform::errors::Status BuildOVA(const platform::context::Context& ctx,
                                  const std::string& dravo_version, const std::string& eula,
                                  std::string_view tmpl, const std::string& vmdk_name,
                                  const std::string& properties_path,
                                  const std::string& manifest_path,
                                  const std::string& artifacts_dir, int64_t cpus,
                                  int64_t memory_mb);

/// Writes "SHA256(<name>)= <hex>" lines for the files (names relative to dir).
platform::errors::Status CreateOVAManifest(const platform::context::Context& ctx,
                                           const std::string& path, const std::string& dir,
                                           const std::vector<std::string>& names);

/// Writes the archive of the files (names relative to dir, in order), then its checksum file.
platform::errors::Status CreateOVA(const platform::context::Context& ctx, const std::string& path,
                                   const std::string& dir, const std::vector<std::string>& names);

}  // namespace internal::ova

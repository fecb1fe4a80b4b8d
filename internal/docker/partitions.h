#pragma once
// File-system images of the disk's partitions, made inside the build graph from the finished root
// file system with the image's own tools, and exported into a host directory: boot.img, the
// EFI tree as "esp", usr.img (immutable layout) and root.img. No loop device, no mount.
//
//   PartitionBuildSpec spec{...};   // filled by the disk assembler
//   if (auto s = exportInGraphPartitions(ctx, &spec, "cache/partitions", final_state); !s) ...

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/docker/solve.h"
#include "internal/docker/tables.h"
#include "pkg/types/records.h"
#include "platform/buildengine/llb/state.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// The partitions the disk assembler laid out, with their reproducible identifiers.
struct PartitionBuildSpec {
  bool Immutable = false;  ///< separate /usr partition
  uint64_t BootSizeBytes = 0;
  uint64_t UsrSizeBytes = 0;
  uint64_t RootSizeBytes = 0;
  std::string BootUUID;
  std::string UsrUUID;
  std::string RootUUID;
  pkg::types::PartitionFilesystem RootFilesystem;  ///< "Xfs" or "Ext4"
  pkg::types::PartitionFilesystem UsrFilesystem;   ///< immutable layout: "Ext4" or "Erofs"
  std::string OSName;
  int64_t SourceDateEpoch = 0;

  /// Whether the images can be made in the graph: a root of "Ext4" or "Xfs" and, on the
  /// immutable layout, a /usr of "Ext4" or "Erofs" (exact names). Otherwise ErrNoOfflineBuilder.
  platform::errors::Status SupportsInGraphBuild() const;
};

/// How one image is made.
struct partitionImage {
  std::string SourceDir;                 ///< directory of the source state that fills the image
  std::vector<std::string> Exclude;      ///< left out of the content, relative to SourceDir
  std::vector<std::string> MountPoints;  ///< empty directories made in the image
  std::string ImageName;                 ///< file name in the output state
  uint64_t SizeBytes = 0;
  std::string UUID;
  std::string Label;
  int64_t SourceDateEpoch = 0;
};

/// The recipes of the three images.
partitionImage bootPartitionImage(const PartitionBuildSpec& spec);
partitionImage usrPartitionImage(const PartitionBuildSpec& spec);
partitionImage rootPartitionImage(const PartitionBuildSpec& spec);

/// The script of an ext4 image; $1 image, $2 size, $3 UUID, $4 label.
extern const std::string_view kExt4PartitionScript;

/// A state holding the image's content: SourceDir of source without the exclusions, plus the
/// empty mount points (0755).
platform::buildengine::llb::State partitionContent(const platform::buildengine::llb::State& source,
                                                   const partitionImage& img);

/// Adds img as an ext4 image to out, made by the tools of source; returns the new out.
platform::buildengine::llb::State buildExt4Partition(const platform::buildengine::llb::State& source,
                                                     const platform::buildengine::llb::State& out,
                                                     const partitionImage& img);

/// Adds img as an xfs image to out, made by the tools xfsMkfsProvider chooses for os_name.
platform::errors::Result<platform::buildengine::llb::State> buildXfsPartition(
    const std::string& os_name, const platform::buildengine::llb::State& source,
    const platform::buildengine::llb::State& out, const partitionImage& img);

/// The state holding every image of spec and the "esp" tree, made from source.
platform::errors::Result<platform::buildengine::llb::State> BuildPartitionImages(
    const platform::buildengine::llb::State& source, const PartitionBuildSpec& spec);

/// Solves state into the host directory dest (created with its parents, 0750), offering the
/// working directory's entries of local_names as local sources. Plain progress on standard error.
platform::errors::Result<SolveResponse> BuildStateToLocalDir(const platform::context::Context& ctx,
                                                            const std::string& dest,
                                                            const std::vector<std::string>& local_names,
                                                            const platform::buildengine::llb::State& state,
                                                            std::vector<std::shared_ptr<Attachable>> attachables);

/// Builds the partition images of spec from state and exports them into dest. Nothing happens
/// without a spec. Every error reads "in-graph partition build: ...".
platform::errors::Status exportInGraphPartitions(const platform::context::Context& ctx, const PartitionBuildSpec* spec,
                                                 const std::string& dest,
                                                 const platform::buildengine::llb::State& state);

}  // namespace internal::docker

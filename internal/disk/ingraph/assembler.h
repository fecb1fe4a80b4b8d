#pragma once
// The disk assembler that needs no privileges: no loop device, no mount, no change of root. The
// operating system's bake builds every partition's file system as an image inside the build
// graph, with the fstab and boot-loader files in place, and exports them to cache/partitions;
// the assembler then creates the raw disk, writes its partition table, makes the EFI system
// partition image from the exported "esp" tree and copies every image to its partition.
//
//   auto a = NewAssembler(spec, opts);      // or with a factory of stand-in bakers in tests
//   if (auto st = a->Supports(request); st) a->AssembleDisk(ctx, request); ... a->Cleanup(ctx);

#include <memory>
#include <mutex>
#include <string>

#include "internal/bakery/bakery.h"
#include "internal/disk/assembly/assembly.h"
#include "internal/disk/gpt/gpt.h"
#include "internal/docker/partitions.h"
#include "internal/docker/rootless_grub.h"
#include "pkg/types/bake_specs.h"
#include "platform/errors/errors.h"

namespace internal::disk::ingraph {

/// "ingraph: unsupported OS for in-graph disk assembly".
extern const platform::errors::Error ErrUnsupportedOS;
/// "ingraph: assembler already running".
extern const platform::errors::Error ErrAssemblerRunning;

class Assembler final : public assembly::AnyDiskAssemble {
 public:
  /// Holds spec (which must outlive the assembler), a copy of opts and the factory its bake
  /// comes from.
  Assembler(const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
            std::shared_ptr<const bakery::BakeryFactory> factory);

  /// Bakes, then makes the disk at specs.DiskOutputPath from the exported images; answers with
  /// the disk's SHA-256. Refused while an earlier assembly was not cleaned up.
  platform::errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> AssembleDisk(
      const Context& ctx, assembly::DiskAssembleSpecs specs) override;
  /// Allows the next assembly. Removes no file.
  platform::errors::Status Cleanup(const Context& ctx) override;
  std::string String() const override { return "IngraphAssembler"; }
  /// Ubuntu and Lumora, with file systems the graph can make images of.
  platform::errors::Status Supports(const assembly::DiskAssembleSpecs& specs) const override;
  platform::errors::Status ValidateSpecs() const override { return {}; }

  /// The options as the last bake received them.
  const bakery::BakeOpts& BakeOptions() const { return bakeOpts_; }

 private:
  platform::errors::Status runBake(const Context& ctx, const assembly::DiskAssembleSpecs& specs,
                                   const gpt::Layout& layout);

  const pkg::types::AnyBakeSpecs& bakeSpecs_;
  bakery::BakeOpts bakeOpts_;
  std::shared_ptr<const bakery::BakeryFactory> factory_;
  std::mutex mu_;
  bool running_ = false;
};

std::unique_ptr<Assembler> NewAssembler(
    const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
    std::shared_ptr<const bakery::BakeryFactory> factory = bakery::NewBakeryFactory());

/// The plan of the partition images for specs on layout (sizes 0 for an empty layout).
docker::PartitionBuildSpec PartitionSpec(const assembly::DiskAssembleSpecs& specs, const gpt::Layout& layout,
                                         bool usr_erofs);

/// What the graph's boot-loader steps need: the root and boot identities, the kernel parameters
/// and the whole fstab, with the EFI volume id in the form the FAT file system shows it.
docker::RootlessGRUBIdentity BootIdentity(const assembly::DiskAssembleSpecs& specs,
                                          const docker::PartitionBuildSpec& plan, bool usr_read_only);

}  // namespace internal::disk::ingraph

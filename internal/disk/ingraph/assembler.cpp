/*
 * Turns a disk request into a finished raw disk. AssembleDisk claims the assembler, validates the
 * request, computes the partition layout and lets runBake export the partition images to the cache
 * folder; then it creates the disk, writes the partition table, builds the EFI image, copies the
 * images to their offsets and hashes the result. PartitionSpec and BootIdentity translate the
 * request into the options the bake receives. The running flag stays set after success and failure
 * alike, so Cleanup must come between two assemblies.
 */
#include "internal/disk/ingraph/assembler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/disk/assembly/fat.h"
#include "internal/disk/assembly/filesystem.h"
#include "internal/disk/ingraph/esp.h"
#include "internal/disk/ingraph/place.h"
#include "internal/docker/sysprep.h"
#include "pkg/cache/cache.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "pkg/grub/identity.h"
#include "pkg/types/filesystem_profiles.h"
#include "platform/slog/logger.h"

namespace internal::disk::ingraph {

namespace errors = platform::errors;
namespace slog = platform::slog;

const errors::Error ErrUnsupportedOS = errors::New("ingraph: unsupported OS for in-graph disk assembly");
const errors::Error ErrAssemblerRunning = errors::New("ingraph: assembler already running");

namespace {

// The raw disk: a new file of exactly `size` bytes, none of them written.
errors::Status CreateRawDisk(const std::string& path, int64_t size) {
  // O_EXCL makes an existing path fail with EEXIST, so a disk left by an earlier run is refused,
  // not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Fail(pkg::file::NewPathError("open", path, errno));
  // Growing the empty file leaves a hole that reads as zeros; where the file system supports
  // sparse files, it takes up almost no space until the images are copied in.
  if (::ftruncate(fd, size) != 0) {
    // Saved first, because close may change errno before the error is built.
    const int err = errno;
    ::close(fd);
    return errors::Fail(pkg::file::NewPathError("truncate", path, err));
  }
  if (::close(fd) != 0) return errors::Fail(pkg::file::NewPathError("close", path, errno));
  return {};
}

// Removes the ESP image however the assembly ends.
class RemoveOnReturn {
 public:
  explicit RemoveOnReturn(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored: if the assembly ends before the image exists, there is
  // nothing to remove.
  ~RemoveOnReturn() { ::unlink(path_.c_str()); }
  // A copy would unlink the file at its own end, while the first owner may still need it.
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;

 private:
  std::string path_;
};

}  // namespace

// Only the sizes are read from the layout, so Supports can pass an empty one to ask about the file
// systems alone. usr_erofs counts only for an immutable disk; a standard one leaves UsrFilesystem
// unset.
docker::PartitionBuildSpec PartitionSpec(const assembly::DiskAssembleSpecs& specs, const gpt::Layout& layout,
                                         bool usr_erofs) {
  const bool immutable = specs.IsImmutable();
  docker::PartitionBuildSpec plan;
  plan.Immutable = immutable;
  plan.BootSizeBytes = layout.Boot.SizeBytes();
  plan.UsrSizeBytes = layout.Usr.SizeBytes();
  plan.RootSizeBytes = layout.Root.SizeBytes();
  plan.BootUUID = specs.Reproducible.BootUUID;
  plan.UsrUUID = specs.Reproducible.UsrUUID;
  plan.RootUUID = specs.Reproducible.FilesystemUUID;
  plan.RootFilesystem = immutable ? "Ext4" : "Xfs";
  if (immutable) plan.UsrFilesystem = usr_erofs ? "Erofs" : "Ext4";
  plan.OSName = specs.OSName;
  plan.SourceDateEpoch = specs.Reproducible.SourceDateEpoch;
  return plan;
}

// The root is found by partition label on an immutable disk and by file system UUID on a standard
// one. Takes the plan as well as the specs, so the file systems named in the fstab are those the
// images are built with.
docker::RootlessGRUBIdentity BootIdentity(const assembly::DiskAssembleSpecs& specs,
                                          const docker::PartitionBuildSpec& plan, bool usr_read_only) {
  docker::RootlessGRUBIdentity id;
  id.RootID = plan.Immutable ? "PARTLABEL=Root" : "UUID=" + specs.Reproducible.FilesystemUUID;
  // When no profile is found for the root file system, RootFstype keeps its default.
  if (auto profile = pkg::types::FilesystemProfileFor(plan.RootFilesystem)) id.RootFstype = profile->GrubRootFS;
  id.BootUUID = specs.Reproducible.BootUUID;
  id.KernelParameters = specs.GRUBConfig.KernelParameters.Items();
  pkg::grub::BootIdentity boot;
  boot.Immutable = plan.Immutable;
  boot.UsrReadOnly = usr_read_only;
  boot.UsrFilesystem = plan.UsrFilesystem;
  boot.RootFilesystem = plan.RootFilesystem;
  boot.BootFilesystem = assembly::BootFilesystemFor(specs.OSName);
  boot.RootUUID = specs.Reproducible.FilesystemUUID;
  boot.BootUUID = specs.Reproducible.BootUUID;
  // Derived from EFIUUID by the same VFATVolumeID call that AssembleDisk uses for the EFI image.
  // If the two differed, the fstab would name a volume that is not on the disk.
  boot.EFIUUID = assembly::FATDisplayUUID(assembly::VFATVolumeID(specs.Reproducible.EFIUUID));
  id.Fstab = pkg::grub::RenderFstab(boot);
  return id;
}

Assembler::Assembler(const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
                     std::shared_ptr<const bakery::BakeryFactory> factory)
    : bakeSpecs_(spec), bakeOpts_(std::move(opts)), factory_(std::move(factory)) {}

std::unique_ptr<Assembler> NewAssembler(const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
                                        std::shared_ptr<const bakery::BakeryFactory> factory) {
  return std::make_unique<Assembler>(spec, std::move(opts), std::move(factory));
}

// Names are compared exactly: "Ubuntu" is refused, while "ubuntu" goes on to the plan's own check
// of its file systems.
errors::Status Assembler::Supports(const assembly::DiskAssembleSpecs& specs) const {
  if (specs.OSName != "ubuntu" && specs.OSName != "lumora")
    return errors::Fail(errors::Errorf("{}: {}", ErrUnsupportedOS, specs.OSName));
  return PartitionSpec(specs, gpt::Layout{}, bakeOpts_.UsrFilesystemErofs).SupportsInGraphBuild();
}

errors::Status Assembler::Cleanup(const Context&) {
  std::lock_guard lock(mu_);
  running_ = false;
  return {};
}

// Overwrites the partition, boot-loader and root file system fields of bakeOpts_ on every call;
// the remaining options reach the baker as the caller gave them.
errors::Status Assembler::runBake(const Context& ctx, const assembly::DiskAssembleSpecs& specs,
                                  const gpt::Layout& layout) {
  auto plan = std::make_shared<docker::PartitionBuildSpec>(PartitionSpec(specs, layout, bakeOpts_.UsrFilesystemErofs));
  // Must run before plan is moved into bakeOpts_ below, since it reads *plan.
  auto identity = std::make_shared<docker::RootlessGRUBIdentity>(BootIdentity(specs, *plan, bakeOpts_.LumoraUsrReadOnly));
  bakeOpts_.RootlessGRUB = std::move(identity);
  bakeOpts_.Partitions = std::move(plan);
  bakeOpts_.PartitionsDir = pkg::cache::kPartitions;
  bakeOpts_.Rootfs = std::make_shared<docker::ConfigTreeOnly>();

  auto baker = factory_->CreateBaker(bakeSpecs_);
  if (!baker) return errors::Fail(errors::Errorf("create baker: {}", baker.error()));
  // Comes before the folder is cleared, so a rejected configuration leaves earlier exports where
  // they were.
  if (auto st = (*baker)->ValidateSpecs(bakeSpecs_); !st)
    return errors::Fail(errors::Errorf("invalid configuration: {}", st.error()));
  // Only what this bake exports may go into the disk: images or ESP files an earlier bake left
  // in the folder (the cache can be kept between bakes) are removed first.
  if (auto st = pkg::file::RemoveAll(bakeOpts_.PartitionsDir); !st)
    return errors::Fail(errors::Errorf("clear {}: {}", bakeOpts_.PartitionsDir, st.error()));
  slog::Info("ingraph: building operating system image and partition images...");
  if (auto st = (*baker)->Bake(ctx, bakeSpecs_, bakeOpts_); !st) return errors::Fail(errors::Errorf("bake: {}", st.error()));
  return {};
}

errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> Assembler::AssembleDisk(
    const Context& ctx, assembly::DiskAssembleSpecs specs) {
  {
    // The lock covers only the test and set of the flag, not the long bake. A second caller
    // therefore gets ErrAssemblerRunning at once and does not wait.
    std::lock_guard lock(mu_);
    if (running_) return errors::Fail(ErrAssemblerRunning);
    running_ = true;
  }
  if (auto st = specs.Validate(); !st) return errors::Fail(errors::Errorf("ingraph/assemble: specs validate: {}", st.error()));
  const bool immutable = specs.IsImmutable();
  auto layout = gpt::ComputeLayout(specs.DiskSizeBytes, gpt::BootSizeBytes, gpt::ESPSizeBytes, immutable);
  if (!layout) return errors::Fail(errors::Errorf("ingraph/assemble: compute layout: {}", layout.error()));
  // Baking before the disk is created means that a failed bake leaves no raw disk behind.
  if (auto st = runBake(ctx, specs, *layout); !st) return errors::Fail(errors::Errorf("ingraph/assemble: {}", st.error()));

  slog::Info("ingraph: creating raw disk image", "path", specs.DiskOutputPath, "size_bytes", specs.DiskSizeBytes,
             "layout", specs.PartitionLayout);
  if (auto st = CreateRawDisk(specs.DiskOutputPath, specs.DiskSizeBytes); !st)
    return errors::Fail(errors::Errorf("ingraph/assemble: create raw disk at {}: {}", specs.DiskOutputPath, st.error()));
  // Given the same boot and ESP sizes as ComputeLayout above; the offsets used for the placements
  // below must agree with the table written here.
  if (auto st = gpt::Write(specs.DiskOutputPath, gpt::BootSizeBytes, gpt::ESPSizeBytes, immutable); !st)
    return errors::Fail(errors::Errorf("ingraph/assemble: write gpt: {}", st.error()));

  const std::string dir = pkg::cache::kPartitions;
  // The ESP image is only a step: it goes however the assembly ends, also half-written.
  RemoveOnReturn esp_image(pkg::file::Join(dir, "esp.img"));
  auto esp = BuildEFISysPartImage(pkg::file::Join(dir, "esp"), layout->ESP.SizeBytes(),
                                  assembly::VFATVolumeID(specs.Reproducible.EFIUUID));
  if (!esp) return errors::Fail(errors::Errorf("ingraph/assemble: build esp: {}", esp.error()));

  std::vector<Placement> placements = {
      {layout->ESP.StartByte(), layout->ESP.SizeBytes(), *esp},
      {layout->Boot.StartByte(), layout->Boot.SizeBytes(), pkg::file::Join(dir, "boot.img")},
      {layout->Root.StartByte(), layout->Root.SizeBytes(), pkg::file::Join(dir, "root.img")},
  };
  // A standard disk has no /usr partition. The order of the list decides only the order of
  // copying, because each placement carries its own start offset.
  if (immutable)
    placements.push_back({layout->Usr.StartByte(), layout->Usr.SizeBytes(), pkg::file::Join(dir, "usr.img")});
  if (auto st = PlaceImages(specs.DiskOutputPath, placements); !st)
    return errors::Fail(errors::Errorf("ingraph/assemble: place partition images: {}", st.error()));

  // Hashed last, so the digest covers the partition table and every image; a later write to the
  // disk would make it wrong.
  auto sum = FileChecksum(specs.DiskOutputPath, ctx);
  if (!sum) return errors::Fail(errors::Errorf("ingraph/assemble: checksum: {}", sum.error()));
  slog::Info("ingraph: disk assembly completed", "path", specs.DiskOutputPath);
  return std::unique_ptr<assembly::AnyDiskAssembleResponse>(std::make_unique<assembly::DiskAssembleResponse>(
      specs.DiskOutputPath, *sum, specs.GetSpecsID(), assembly::StatusPass));
}

}  // namespace internal::disk::ingraph

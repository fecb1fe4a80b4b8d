#pragma once
// A stand-in for the operating system's bake, for the disk stage's tests: it records how it was
// called and leaves on the host what a real bake leaves there, made with the host's own
// file-system tools: the partition images and the "esp" tree of the in-graph road, or a small
// root file system unpacked into "mount" on the loop-device road.
//
//   auto script = std::make_shared<BakeScript>();
//   script->bake = WritePartitionImages;
//   auto assembler = ingraph::NewAssembler(spec, opts, std::make_shared<StandInFactory>(script));

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/bakery/bakery.h"
#include "internal/disk/assembly/assembly.h"
#include "platform/errors/errors.h"

namespace internal::disk::testing {

inline constexpr int64_t kMiB = 1 << 20;
/// Where the tests' assemblers write the raw disk, relative to the working directory.
inline constexpr char kRawDisk[] = "cache/raw-disk.img";

/// A request for a disk at kRawDisk, its identifiers derived with SOURCE_DATE_EPOCH 1700000000.
assembly::DiskAssembleSpecs Request(const std::string& os, const std::string& layout, int64_t size_bytes,
                                    std::vector<std::string> kernel_parameters = {});

/// The whole content of the file at path; empty when it cannot be read.
std::string ReadText(const std::string& path);

/// What the stand-in does and what it was asked.
struct BakeScript {
  std::vector<std::string> calls;  ///< "create <os>", "validate", "bake"
  std::optional<std::string> fail_create, fail_validate;
  /// What Bake does with the options it receives; nothing: succeeds doing nothing.
  std::function<platform::errors::Status(const bakery::BakeOpts&)> bake;
  std::optional<bakery::BakeOpts> received;  ///< the options of the last Bake
};

class StandInBaker final : public bakery::Baker {
 public:
  explicit StandInBaker(std::shared_ptr<BakeScript> script) : script_(std::move(script)) {}
  platform::errors::Status Bake(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& spec,
                                bakery::BakeOpts opts) override;
  std::vector<bakery::OSType> GetSupportedOSTypes() const override { return {"ubuntu", "lumora", "rhel"}; }
  platform::errors::Status ValidateSpecs(const pkg::types::AnyBakeSpecs& spec) const override;

 private:
  std::shared_ptr<BakeScript> script_;
};

class StandInFactory final : public bakery::BakeryFactory {
 public:
  explicit StandInFactory(std::shared_ptr<BakeScript> script) : script_(std::move(script)) {}
  platform::errors::Result<std::unique_ptr<bakery::Baker>> CreateBaker(
      const pkg::types::AnyBakeSpecs& spec) const override;

 private:
  std::shared_ptr<BakeScript> script_;
};

/// The marker text of the file usr/share/marker.txt of every stand-in tree.
inline constexpr char kUsrMarker[] = "usr-marker-5f1c2a9e-only-in-usr";

/// Writes the files of a small root file system below dir: etc/os-release, usr/bin/tool,
/// usr/lib/lib.so, usr/share/marker.txt, usr/bin/goss (mode 0644), boot/vmlinuz, and
/// usr/share/big.bin of big_bytes bytes (so zeroing crosses several buffers).
platform::errors::Status WriteTree(const std::string& dir, uint64_t big_bytes = 9u << 20);

/// The in-graph bake's outputs in opts.PartitionsDir, from the plan in opts.Partitions: boot.img
/// (ext4 with the plan's boot UUID and "Boot"), root.img (xfs or ext4 "Root" with the fstab of
/// opts.RootlessGRUB as etc/fstab), usr.img on the immutable layout (ext4 "Usr", or erofs, which
/// Debian's mkfs.erofs makes without a label) and the
/// tree "esp" (EFI/BOOT/BOOTX64.EFI and a grub.cfg).
platform::errors::Status WritePartitionImages(const bakery::BakeOpts& opts);

/// The loop-device bake's output: WriteTree into "mount" of the working directory and, when
/// erofs is set, the erofs image of that tree's usr at usr-erofs/usr.erofs.
platform::errors::Status UnpackIntoMount(const bakery::BakeOpts& opts);

/// Runs fn in a child process as the user and group nobody (65534), with no capabilities, in
/// the working directory (which the caller hands to nobody). Returns fn's answer, or why the
/// child failed.
std::string RunUnprivileged(const std::function<std::string()>& fn);

/// One tag (TYPE, UUID, LABEL) of what blkid's low-level probe finds at offset of disk; empty
/// when it finds no such tag.
std::string ProbeAt(const std::string& disk, uint64_t offset, const std::string& tag);

/// Mount points at or below dir (an absolute, canonical path), relative to it.
std::vector<std::string> MountsUnder(const std::string& dir);

/// Loop devices whose backing file lies at or below dir.
std::vector<std::string> LoopDevicesUnder(const std::string& dir);

}  // namespace internal::disk::testing

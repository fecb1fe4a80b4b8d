#pragma once
// The default disk assembler, on the host's own devices (needs root): creates the raw disk,
// binds it to a loop device, partitions, formats and mounts it under "mount" of the working
// directory, lets the operating system's bake unpack the root file system onto the mounted
// partitions, moves /usr to its own partition for an immutable Lumora disk, installs the boot
// loader and points the resolver at systemd's stub. Cleanup syncs, unmounts and frees the loop
// device, and fails when anything stays mounted or bound.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/bakery/bakery.h"
#include "internal/disk/assembly/assembly.h"
#include "internal/disk/loopdevice/host.h"
#include "pkg/grub/install.h"
#include "pkg/types/bake_specs.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

/// "loopdevice: assembler already in use; call Cleanup first".
extern const platform::errors::Error ErrAssemblerInUse;

/// The boot-loader installation step (pkg::grub::Install on a real host), under the assembly's
/// context.
using Installer = std::function<platform::errors::Status(
    const platform::context::Context& ctx, const std::string& os, const std::string& loop_device,
    pkg::grub::InstallConfig config)>;

class Assembler final : public assembly::AnyDiskAssemble {
 public:
  /// Holds spec (which must outlive the assembler) and a copy of opts; bakes with the factory's
  /// baker, on host, installing the boot loader with install.
  Assembler(const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
            std::shared_ptr<const bakery::BakeryFactory> factory, Host& host, Installer install);

  platform::errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> AssembleDisk(
      const Context& ctx, assembly::DiskAssembleSpecs specs) override;
  /// Unmounts what the assembly mounted (also what a mount step that failed part-way left) and
  /// frees the loop device. Mount points never mounted are no failure; a mount that will not go
  /// and a loop device the kernel keeps bound are.
  platform::errors::Status Cleanup(const Context& ctx) override;
  /// "LoopDeviceAssembler{idle}", or "LoopDeviceAssembler{loop: /dev/loop3, mounted: true}".
  std::string String() const override;
  /// The layouts "standard" and "immutable", exactly.
  platform::errors::Status Supports(const assembly::DiskAssembleSpecs& specs) const override;
  platform::errors::Status ValidateSpecs() const override { return {}; }

 private:
  platform::errors::Status setupDisk(const Context& ctx, bool immutable,
                                     const assembly::DiskAssembleSpecs& specs);
  platform::errors::Status attachLoop(int disk_fd);
  platform::errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> finishAssembly(
      const Context& ctx, bool immutable, const assembly::DiskAssembleSpecs& specs);
  pkg::types::PartitionFilesystem usrFilesystem() const;
  platform::errors::Status separateUsrAndCreateSymlinks(const Context& ctx,
                                                        const std::string& usr_fs);
  platform::errors::Status copyUsrToPartition(const Context& ctx, const std::string& device);

  const pkg::types::AnyBakeSpecs& bakeSpecs_;
  bakery::BakeOpts bakeOpts_;
  std::shared_ptr<const bakery::BakeryFactory> factory_;
  Host& host_;
  Installer install_;
  int loopDeviceFd_ = -1;
  std::string loopDevicePath_;
  std::string loopBacking_;  ///< the disk file, as the kernel names it on the device
  bool mounted_ = false;           // the mount step completed
  bool mountStarted_ = false;      // the mount step ran, maybe only part of it
  bool immutableMounted_ = false;  // with the immutable layout
  bool usrMounted_ = false;        // the /usr partition is mounted on mount/usr
};

/// The assembler on the running host with the real boot-loader installation.
std::unique_ptr<Assembler> NewAssembler(
    const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
    std::shared_ptr<const bakery::BakeryFactory> factory = bakery::NewBakeryFactory());

/// Writes the erofs image at image onto device from its start, then deletes image, also when
/// the write failed.
platform::errors::Status WritePrebuiltErofsImage(const std::string& image, const std::string& device);

/// Zeroes, then removes, every entry of dir, which stays, empty. One buffer serves every file.
/// dir itself must be a directory, not a link to one.
platform::errors::Status EmptyDir(const std::string& dir);

/// Writes zeros over the regular, non-empty files of the tree at path that have no name outside
/// it, never following links.
platform::errors::Status ZeroTree(const std::string& path, std::vector<char>& buffer);

/// Overwrites the size bytes of the regular file at path with zeros and flushes it to disk.
platform::errors::Status ZeroFileContent(const std::string& path, uint64_t size, std::vector<char>& buffer);

/// The links bin, lib, lib64 and sbin below root to usr/...; an existing path is left alone.
platform::errors::Status CreateUsrmergeSymlinks(const std::string& root);

/// The size of the zeroing buffer (4 MiB).
inline constexpr std::size_t kZeroBufferBytes = 4u << 20;

}  // namespace internal::disk::loopdevice

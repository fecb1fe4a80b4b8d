#pragma once
// Making the raw disk image of a bake: the host's certificate roots, the /usr switches of the
// bake options, the assembly request, the choice of assembler and its whole lifecycle.

#include <functional>
#include <memory>
#include <string>

#include "internal/bakery/bakery.h"
#include "internal/disk/assembly/assembly.h"
#include "pkg/types/bake_specs.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::disk {

/// "BAKER_FF_ROOTLESS_DISK is enabled but in-graph disk assembly does not support this bake".
extern const platform::errors::Error ErrRootlessDiskUnsupported;

/// Makes an assembler for a specification and completed bake options.
using AssemblerMaker = std::function<std::unique_ptr<assembly::AnyDiskAssemble>(const pkg::types::AnyBakeSpecs&,
                                                                                const bakery::BakeOpts&)>;

/// What disk creation takes from the host; tests point it elsewhere.
struct CreateDiskHost {
  std::string os_release = "/etc/os-release";
  /// Prefix of the certificate bundle paths ("" for the host's own).
  std::string root;
  /// Where the assemblers' operating-system bakes come from.
  std::shared_ptr<const bakery::BakeryFactory> bakery = bakery::NewBakeryFactory();
  AssemblerMaker loop_device;  ///< the default assembler; unset: the loop-device assembler
  AssemblerMaker in_graph;     ///< the assembler of BAKER_FF_ROOTLESS_DISK; unset: the in-graph one
  /// The assembly runs under it: cancelling it stops the build steps; the clean-up runs anyway.
  platform::context::Context ctx = platform::context::Context::Background();
};

/// Writes the bootable raw disk of spec at raw_disk_path. The disk is assembled in a fresh
/// directory ".raw-disk-XXXXXX" beside it and renamed to raw_disk_path only when assembly and
/// clean-up both succeeded; otherwise that directory is removed and nothing is left at
/// raw_disk_path. Such directories left by a killed run are removed first (those of a run still
/// going are kept: it holds a lock on its own).
platform::errors::Status CreateDisk(const pkg::types::AnyBakeSpecs& spec, const std::string& raw_disk_path,
                                    bakery::BakeOpts opts, const CreateDiskHost& host);
/// CreateDisk on the running host.
platform::errors::Status CreateDisk(const pkg::types::AnyBakeSpecs& spec, const std::string& raw_disk_path,
                                    bakery::BakeOpts opts);

/// The loop-device assembler, or with BAKER_FF_ROOTLESS_DISK on the in-graph one when it
/// supports request (refused otherwise, never handed to the loop-device one).
platform::errors::Result<std::unique_ptr<assembly::AnyDiskAssemble>> SelectAssembler(
    const pkg::types::AnyBakeSpecs& spec, const bakery::BakeOpts& opts, const assembly::DiskAssembleSpecs& request,
    const CreateDiskHost& host);

/// The host's certificate-authority bundle, by its distribution.
platform::errors::Result<std::string> GetSystemRootCerts(const CreateDiskHost& host);

/// bundle, a line feed when it lacks a final one and extra is not empty, then extra.
std::string CombineCACerts(const std::string& bundle, const std::string& extra);

/// The ID of the host's os-release: the word characters after "ID=" and an optional quote.
platform::errors::Result<std::string> GetOSDistribution(const CreateDiskHost& host);

}  // namespace internal::disk

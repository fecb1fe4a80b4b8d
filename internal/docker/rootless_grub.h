#pragma once
// The boot loader's configuration written inside the build graph, for disks assembled without
// block devices: nothing there can probe a device, so the root identity, the boot file system's
// UUID, the kernel parameters and the fstab are fixed before the disk exists and handed in here.
//
//   state = renderUbuntuRootlessGRUB(state, *input.RootlessGRUB);

#include <string>
#include <vector>

#include "platform/buildengine/llb/state.h"

namespace internal::docker {

struct RootlessGRUBIdentity {
  std::string RootID;      ///< "PARTLABEL=Root" (immutable layout) or "UUID=" and the root file system's UUID
  std::string RootFstype;  ///< the boot loader's name of the root file-system type ("ext4"); empty for XFS
  std::string BootUUID;    ///< UUID of the /boot file system, searched for by the EFI wrapper
  std::vector<std::string> KernelParameters;  ///< extra kernel command-line parameters
  std::string Fstab;  ///< the image's complete /etc/fstab; empty keeps the image's own

  /// The kernel parameters joined with one blank ("" for none).
  std::string extraCmdline() const;
};

/// Appends the fstab, the Lumora boot-loader configuration (run by its script) and the Lumora
/// EFI wrapper.
platform::buildengine::llb::State renderLumoraRootlessGRUB(const platform::buildengine::llb::State& state,
                                                           const RootlessGRUBIdentity& id);

/// Appends the fstab, the Ubuntu GRUB configuration (run by its script), the Ubuntu EFI wrappers
/// and the EFI boot image (run by its script).
platform::buildengine::llb::State renderUbuntuRootlessGRUB(const platform::buildengine::llb::State& state,
                                                           const RootlessGRUBIdentity& id);

/// Writes /etc/fstab (0644) from id.Fstab; leaves state unchanged when it is empty.
platform::buildengine::llb::State writeFstab(const platform::buildengine::llb::State& state,
                                             const RootlessGRUBIdentity& id);

/// For each wrapper path of os_name: makes its directory (0755, with parents) and writes text
/// there (0644). An OS without wrapper paths gets nothing.
platform::buildengine::llb::State writeEFIWrapper(const std::string& os_name, const std::string& text,
                                                  const platform::buildengine::llb::State& state);

}  // namespace internal::docker

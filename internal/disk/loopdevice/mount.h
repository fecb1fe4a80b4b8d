#pragma once
// Mounting the partitions under the folder "mount" of the working directory and unmounting
// everything there again.
//
//   mount           root (p3 xfs, or p4 ext4 in the immutable layout)
//   mount/boot      boot (p2, the OS's boot file system)
//   mount/boot/efi  EFI system partition (p1, vfat)
//   mount/usr       a plain directory in the immutable layout

#include <string>

#include "internal/disk/loopdevice/host.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

inline constexpr char MountDir[] = "mount";

/// Mounts the standard layout's partitions, each with no access times.
platform::errors::Status Mount(Host& host, const std::string& loop_path,
                               const std::string& os_name);
/// Mounts the immutable layout's partitions and creates mount/usr.
platform::errors::Status MountWithUsr(Host& host, const std::string& loop_path,
                                      const std::string& os_name);
/// Stops at the first failure and leaves the mounts made so far for the clean-up.
platform::errors::Status MountPartitions(Host& host, const std::string& loop_path,
                                         const std::string& os_name, bool immutable);

/// Lazily unmounts mount/dev, mount/sys, mount/proc, mount/boot/efi, mount/boot and mount.
platform::errors::Status Unmount(Host& host);
/// As Unmount, with mount/usr before mount/boot/efi when usr is set.
platform::errors::Status UnmountWithUsr(Host& host, bool usr);
/// Tries every unmount whatever happened to the ones before; joins the failures in order.
platform::errors::Status UnmountAll(Host& host, bool usr);

}  // namespace internal::disk::loopdevice

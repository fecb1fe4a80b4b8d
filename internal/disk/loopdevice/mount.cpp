/*
 * Mounts the partitions of an image under the mount folder and detaches them again. Mount and
 * MountWithUsr choose the layout for MountPartitions, which works from the root inwards; Unmount
 * and UnmountWithUsr go through UnmountAll, which ends with the root. Mounting stops at the first
 * error while unmounting carries on, so the unmount can also clear up after a mounting that
 * stopped halfway.
 */
#include "internal/disk/loopdevice/mount.h"

#include <sys/mount.h>

#include "internal/disk/assembly/filesystem.h"
#include "internal/disk/loopdevice/loop.h"

namespace internal::disk::loopdevice {

namespace errors = platform::errors;

namespace {

constexpr mode_t DirMode = 0755;

// The host directories bind-mounted into the image while the boot loader is installed.
const char* const BindMounts[] = {"mount/dev", "mount/sys"};

}  // namespace

errors::Status MountPartitions(Host& host, const std::string& loop_path, const std::string& os_name,
                               bool immutable) {
  if (auto s = host.MkdirAll(MountDir, DirMode); !s)
    return errors::Fail(errors::Errorf("failed to create mount directory: {}", s.error()));
  // For /dev/loop1 the root is /dev/loop1p4 in the immutable layout, where p3 is the /usr
  // partition, and /dev/loop1p3 in the standard one.
  const std::string root = immutable ? PartitionPath(loop_path, 4) : PartitionPath(loop_path, 3);
  if (auto s = host.Mount(root, MountDir, immutable ? "ext4" : "xfs", MS_NOATIME); !s)
    return errors::Fail(errors::Errorf("failed to mount root partition: {}", s.error()));

  // This must follow the root mount: the directory then lies in the image's root file system,
  // whereas one made earlier would be hidden by that mount.
  if (auto s = host.MkdirAll("mount/boot", DirMode); !s)
    return errors::Fail(errors::Errorf("failed to create boot directory: {}", s.error()));
  if (auto s = host.Mount(PartitionPath(loop_path, 2), "mount/boot",
                          assembly::BootFilesystemNameFor(os_name), MS_NOATIME);
      !s)
    return errors::Fail(errors::Errorf("failed to mount boot partition: {}", s.error()));

  if (auto s = host.MkdirAll("mount/boot/efi", DirMode); !s)
    return errors::Fail(errors::Errorf("failed to create efi directory: {}", s.error()));
  if (auto s = host.Mount(PartitionPath(loop_path, 1), "mount/boot/efi", "vfat", MS_NOATIME); !s)
    return errors::Fail(errors::Errorf("failed to mount efi partition: {}", s.error()));

  if (immutable) {
    if (auto s = host.MkdirAll("mount/usr", DirMode); !s)
      return errors::Fail(errors::Errorf("failed to create usr directory: {}", s.error()));
  }
  return {};
}

errors::Status Mount(Host& host, const std::string& loop_path, const std::string& os_name) {
  return MountPartitions(host, loop_path, os_name, false);
}

errors::Status MountWithUsr(Host& host, const std::string& loop_path, const std::string& os_name) {
  return MountPartitions(host, loop_path, os_name, true);
}

errors::Status UnmountAll(Host& host, bool usr) {
  std::vector<std::string> targets(std::begin(BindMounts), std::end(BindMounts));
  targets.push_back("mount/proc");
  if (usr) targets.push_back("mount/usr");
  targets.insert(targets.end(), {"mount/boot/efi", "mount/boot", MountDir});
  // A target that was never mounted fails too, so after a partial mounting the caller gets an
  // error even when everything that was mounted has been detached.
  std::vector<errors::Error> failed;
  for (const auto& target : targets)
    if (auto s = host.Unmount(target, MNT_DETACH); !s) failed.push_back(s.error());
  if (failed.empty()) return {};
  // The check above leaves at least one error to join, so there is a result to dereference.
  return errors::Fail(*errors::Join(failed));
}

errors::Status Unmount(Host& host) { return UnmountAll(host, false); }

errors::Status UnmountWithUsr(Host& host, bool usr) { return UnmountAll(host, usr); }

}  // namespace internal::disk::loopdevice

#pragma once
// The cache folder of the working directory, which the stages of one bake share, and what lies
// in it. Every path is relative to the working directory.

#include <sys/types.h>

#include <optional>

#include "platform/errors/errors.h"

namespace pkg::cache {

inline constexpr char kFolder[] = "cache";

/// The raw disk image, reused by the disk stage when present.
inline constexpr char kRawDisk[] = "cache/raw-disk.img";
/// The raw disk image on a Windows host.
inline constexpr char kRawDiskVHDX[] = "cache/raw-disk.vhdx";
inline constexpr char kRegistryStore[] = "cache/registry-store";
inline constexpr char kRegistry[] = "cache/registry";
inline constexpr char kMetadata[] = "cache/metadata";
inline constexpr char kKubelet[] = "cache/kubelet";
inline constexpr char kKubectl[] = "cache/kubectl";
inline constexpr char kKubeadm[] = "cache/kubeadm";
inline constexpr char kCustomOVFProperties[] = "cache/custom_ovf_properties.json";
inline constexpr char kCRIContainerd[] = "cache/cri-containerd.tar";
inline constexpr char kCNI[] = "cache/cni";
/// Where the add-on bundles are downloaded or copied to.
inline constexpr char kBriscoPackageBundles[] = "cache/brisco-package-bundles";
/// The partition images the disk assembler takes.
inline constexpr char kPartitions[] = "cache/partitions";
/// Where the image's configuration tree is extracted.
inline constexpr char kMount[] = "cache/mount";

/// The lock file of the working directory, beside the cache folder (which Clear empties): held by
/// the one bake that uses the directory, its cache and its scratch files.
inline constexpr char kWorkLock[] = ".bake.lock";
/// The internal variable that hands the working directory's lock on when the bake replaces
/// itself (its rootless re-execution); nothing else sets it.
inline constexpr char kWorkLockHandOnEnv[] = "BAKER_WORK_LOCK_FD";

/// A file by its device and inode number, of whatever kind (a regular file, a pipe, a terminal).
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

/// Locks the working directory for this process's bake until the process ends, without waiting:
/// fails at once with "another bake is using <folder>" (the directory's absolute path, matching
/// pkg::errortypes::ErrFolderInUse) while another process holds it. The lock passes to the
/// program the bake replaces itself with, which takes it over here. A link or anything but a
/// regular file at the lock file is refused ("error locking the working directory: open
/// .bake.lock: is a symbolic link"). Nothing when this process holds it already. The lock file
/// records the file the holder's log goes to (log; nothing: none known), for HolderLog.
platform::errors::Status LockWorkFolder(std::optional<FileID> log = std::nullopt);

/// The file the log of the process holding the working directory's lock goes to, as its
/// LockWorkFolder recorded it; nothing when it recorded none, the record cannot be read, or the
/// process that wrote it has ended (a record left behind is no holder's).
std::optional<FileID> HolderLog();

/// Removes everything in the cache folder, stopping at the first failure; the folder itself
/// stays. Links in it are removed, never followed; a cache folder that is a link, something
/// other than a folder, or missing is an error, and nothing is removed (see
/// platform::fileio::RemoveContents).
platform::errors::Status Clear();

}  // namespace pkg::cache

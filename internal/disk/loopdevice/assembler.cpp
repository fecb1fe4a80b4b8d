/*
 * Builds a disk image by attaching a new raw file to a loop device, partitioning, formatting and
 * mounting it, baking the system into the mounted tree and installing the boot loader.
 * AssembleDisk runs setupDisk, the baker and finishAssembly in that order; in one configuration
 * finishAssembly also moves /usr to its own partition. The descriptor, path and mount flags kept
 * in the object tell Cleanup how far a run came, so Cleanup must be called, after a failure too,
 * before the object can be used again. Paths such as mount/usr are relative, so the working
 * directory must not change during a run.
 */
#include "internal/disk/loopdevice/assembler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "internal/disk/assembly/fd.h"
#include "internal/disk/assembly/filesystem.h"
#include "internal/disk/loopdevice/format.h"
#include "internal/disk/loopdevice/loop.h"
#include "internal/disk/loopdevice/mount.h"
#include "internal/disk/loopdevice/partition.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/resolv/resolv.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace internal::disk::loopdevice {

namespace errors = platform::errors;
namespace slog = platform::slog;
using pkg::file::NewPathError;

const errors::Error ErrAssemblerInUse = errors::New("loopdevice: assembler already in use; call Cleanup first");

namespace {

constexpr char kUsrDir[] = "mount/usr";
constexpr char kUsrPart[] = "mount/usrpart";
constexpr char kErofsImage[] = "usr-erofs/usr.erofs";

using assembly::Fd;

// Writes all n bytes from offset at on, resuming after partial writes. A write of zero bytes is an
// error, since retrying it could loop forever. The error carries no path, because the callers add
// it.
errors::Status WriteAll(int fd, const char* p, std::size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errors::Fail(errors::Errorf("{}", pkg::file::ErrnoText(errno)));
    if (w == 0) return errors::Fail(errors::New("short write"));
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return {};
}

// Names of the entries of dir in lexical order.
errors::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errors::Fail(NewPathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart: it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(NewPathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The names met so far of each file with more than one name, by device and inode.
using NamesSeen = std::map<std::pair<dev_t, ino_t>, nlink_t>;

// Visits the tree depth first and overwrites the content of regular files; links, devices and
// other kinds are passed over, since lstat does not follow links. top marks the starting path: it
// must exist, while anything below it may vanish during the walk without failing it.
errors::Status Walk(const std::string& path, std::vector<char>& buffer, NamesSeen& seen, bool top) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !top) return {};  // gone while we walked
    return errors::Fail(NewPathError("lstat", path, errno));
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_size <= 0) return {};
    // A file with a name outside the tree (elsewhere in the image, say) keeps its blocks after
    // the tree is removed, and its content with them: it is zeroed once its last name is met.
    if (st.st_nlink > 1 && ++seen[{st.st_dev, st.st_ino}] < st.st_nlink) return {};
    // For a file with three names in the tree the count goes 1, 2, 3 and only the third visit gets
    // here; with one of the three outside, it stops at 2 and the content is left alone.
    return ZeroFileContent(path, static_cast<uint64_t>(st.st_size), buffer);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = ReadNames(path);
  if (!names) {
    if (!top && pkg::file::IsNotExist(names.error())) return {};
    return errors::Fail(names.error());
  }
  for (const auto& n : *names)
    if (auto s = Walk(path + "/" + n, buffer, seen, false); !s) return s;
  return {};
}

// Whether err says only that nothing was mounted at the target (or the target is missing).
bool NothingMounted(const errors::Error& err) {
  // Unmounting a path that is no mount point gives EINVAL, a missing one ENOENT. An error without
  // a PathError in its chain counts as a real failure.
  const auto* path = errors::As<pkg::file::PathError>(err);
  return path && (path->Errno() == EINVAL || path->Errno() == ENOENT);
}

}  // namespace

// Overwrites the first size bytes in place; truncating instead would free the old blocks with
// their content still in them. The buffer must not be empty, or the loop would not advance, and
// whatever it holds is cleared here. Success means that fsync has passed too.
errors::Status ZeroFileContent(const std::string& path, uint64_t size, std::vector<char>& buffer) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting if
  // a FIFO has taken the file's place; the fstat below then refuses whatever is not a regular
  // file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errors::Fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("open", path, errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("open {}: not a regular file", platform::gocompat::QuoteIfUnprintable(path)));
  std::fill(buffer.begin(), buffer.end(), 0);
  for (uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), size - at));
    if (auto s = WriteAll(fd.get(), buffer.data(), n, at); !s)
      return errors::Fail(errors::Errorf("zero-write {} at offset {}: {}", platform::gocompat::QuoteIfUnprintable(path), at, s.error()));
    at += n;
  }
  if (::fsync(fd.get()) != 0) return errors::Fail(errors::Errorf("sync {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("sync", path, errno)));
  return {};
}

// Each call starts a fresh count, so only names met below this path count towards a file's links.
errors::Status ZeroTree(const std::string& path, std::vector<char>& buffer) {
  NamesSeen seen;
  if (auto s = Walk(path, buffer, seen, true); !s) return errors::Fail(errors::Errorf("walk {}: {}", platform::gocompat::QuoteIfUnprintable(path), s.error()));
  return {};
}

// Zeroes and removes each entry in turn, keeps the directory itself, and stops at the first
// failure with the later entries untouched. A file linked once from each of two entries is skipped
// in the first, loses that name when the entry is removed, and is zeroed in the second, where its
// link count has dropped to 1.
errors::Status EmptyDir(const std::string& dir) {
  // The directory comes from the image: a link there could lead the zeroing out of the tree.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errors::Fail(errors::Errorf("readdir {}: {}", dir, NewPathError("lstat", dir, errno)));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::Errorf("readdir {}: not a directory", dir));
  auto names = ReadNames(dir);
  if (!names) return errors::Fail(errors::Errorf("readdir {}: {}", dir, names.error()));
  std::vector<char> buffer(kZeroBufferBytes);
  for (const auto& n : *names) {
    const std::string path = dir + "/" + n;
    if (auto s = ZeroTree(path, buffer); !s) return errors::Fail(errors::Errorf("zero {}: {}", platform::gocompat::QuoteIfUnprintable(path), s.error()));
    if (auto s = pkg::file::RemoveAll(path); !s) return errors::Fail(errors::Errorf("remove {}: {}", platform::gocompat::QuoteIfUnprintable(path), s.error()));
  }
  return {};
}

// Makes root/bin point to usr/bin, and likewise for the other names. The targets are relative, so
// they resolve inside the tree both while it is mounted here and once it is the root. A name that
// already exists, of whatever kind, is left as it is.
errors::Status CreateUsrmergeSymlinks(const std::string& root) {
  for (const char* name : {"bin", "lib", "lib64", "sbin"}) {
    const std::string link = root + "/" + name;
    const std::string target = std::string("usr/") + name;
    if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
      return errors::Fail(errors::Errorf("symlink {} -> {}: {}", link, target, pkg::file::ErrnoText(errno)));
  }
  return {};
}

// Copies the image byte for byte to the start of the device and syncs it. The image file is
// deleted on every return, failures included, so another attempt needs it built anew.
errors::Status WritePrebuiltErofsImage(const std::string& image, const std::string& device) {
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{image};
  Fd in(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0)
    return errors::Fail(errors::Errorf("open prebuilt erofs image {} (expected to be built by SysPrep): {}", platform::gocompat::QuoteIfUnprintable(image),
                                       NewPathError("open", image, errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("open prebuilt erofs image {} (expected to be built by SysPrep): not a regular file",
                                       platform::gocompat::QuoteIfUnprintable(image)));
  Fd out(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.get() < 0)
    return errors::Fail(errors::Errorf("open usr partition {}: {}", platform::gocompat::QuoteIfUnprintable(device), NewPathError("open", device, errno)));
  std::vector<char> buffer(kZeroBufferBytes);
  for (uint64_t at = 0;;) {
    const ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Errorf("write erofs image to usr partition: {}", NewPathError("read", image, errno)));
    if (n == 0) break;
    if (auto s = WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(n), at); !s)
      return errors::Fail(errors::Errorf("write erofs image to usr partition: write {}: {}", platform::gocompat::QuoteIfUnprintable(device), s.error()));
    at += static_cast<uint64_t>(n);
  }
  // The close is checked as well, because it too can report a write error. After a failed fsync,
  // release() is not reached and the descriptor is left to Fd.
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
    return errors::Fail(errors::Errorf("write erofs image to usr partition: {}", NewPathError("sync", device, errno)));
  return {};
}

Assembler::Assembler(const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
                     std::shared_ptr<const bakery::BakeryFactory> factory, Host& host, Installer install)
    : bakeSpecs_(spec),
      bakeOpts_(std::move(opts)),
      factory_(std::move(factory)),
      host_(host),
      install_(std::move(install)) {}

// Wires in the real host and the GRUB installer. The constructor takes both as arguments, so a
// caller can put its own in their place.
std::unique_ptr<Assembler> NewAssembler(const pkg::types::AnyBakeSpecs& spec, bakery::BakeOpts opts,
                                        std::shared_ptr<const bakery::BakeryFactory> factory) {
  return std::make_unique<Assembler>(spec, std::move(opts), std::move(factory), SystemHost(), pkg::grub::Install);
}

std::string Assembler::String() const {
  if (loopDevicePath_.empty()) return "LoopDeviceAssembler{idle}";
  return fmt::format("LoopDeviceAssembler{{loop: {}, mounted: {}}}", loopDevicePath_, mounted_);
}

errors::Status Assembler::Supports(const assembly::DiskAssembleSpecs& specs) const {
  if (specs.PartitionLayout == assembly::PartitionLayoutStandard ||
      specs.PartitionLayout == assembly::PartitionLayoutImmutable)
    return {};
  return errors::Fail(
      errors::Errorf("loopdevice: unsupported partition layout {}", platform::gocompat::Quote(specs.PartitionLayout)));
}

// The callers compare the result as a string, so the spelling of the two names matters.
pkg::types::PartitionFilesystem Assembler::usrFilesystem() const {
  return bakeOpts_.UsrFilesystemErofs ? "Erofs" : "Ext4";
}

// Makes its checks before it creates the disk, then builds. A failure after the loop device is
// attached is returned without undoing anything: the device and the mounts stay until Cleanup, and
// another call before that gets ErrAssemblerInUse.
errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> Assembler::AssembleDisk(
    const Context& ctx, assembly::DiskAssembleSpecs specs) {
  if (loopDeviceFd_ >= 0) return errors::Fail(errors::Errorf("loopdevice/assemble: {}", ErrAssemblerInUse));
  auto baker = factory_->CreateBaker(bakeSpecs_);
  if (!baker) return errors::Fail(errors::Errorf("loopdevice/assemble: create baker: {}", baker.error()));
  if (auto st = (*baker)->ValidateSpecs(bakeSpecs_); !st)
    return errors::Fail(errors::Errorf("loopdevice/assemble: invalid configuration: {}", st.error()));
  if (auto st = specs.Validate(); !st)
    return errors::Fail(errors::Errorf("loopdevice/assemble: specs validate: {}", st.error()));
  // A run killed while its disk was mounted leaves the mounts (and their loop device): mounting
  // over them would hide them for good, so the assembly stops and names them.
  auto left = host_.MountsBelow(MountDir);
  if (!left) return errors::Fail(errors::Errorf("loopdevice/assemble: mount: {}", left.error()));
  if (!left->empty())
    return errors::Fail(errors::Errorf(
        "loopdevice/assemble: mount: {} is already mounted, left by an interrupted run; unmount everything below {} "
        "and detach its loop device first",
        left->front(), MountDir));
  const bool immutable = specs.IsImmutable();
  if (auto st = setupDisk(ctx, immutable, specs); !st) return errors::Fail(st.error());
  slog::Info("loopdevice: installing operating system and Kubernetes components (this may take 10-15 minutes)...");
  if (auto st = (*baker)->Bake(ctx, bakeSpecs_, bakeOpts_); !st)
    return errors::Fail(errors::Errorf("loopdevice/assemble: bake: {}", st.error()));
  slog::Info("loopdevice: OS and Kubernetes components installed successfully");
  return finishAssembly(ctx, immutable, specs);
}

// Takes the disk from nothing to mounted partitions. Each step works on what the one before it
// left, and the members set on the way are what Cleanup later needs; the disk file itself is not
// removed on failure.
errors::Status Assembler::setupDisk(const Context& ctx, bool immutable,
                                    const assembly::DiskAssembleSpecs& specs) {
  slog::Info("loopdevice: creating raw disk image", "path", specs.DiskOutputPath, "size_bytes", specs.DiskSizeBytes,
             "layout", specs.PartitionLayout);
  // O_EXCL refuses an existing file, so an earlier image is never overwritten; the file of a
  // failed run must go before its path can be used again.
  Fd disk(::open(specs.DiskOutputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (disk.get() < 0)
    return errors::Fail(errors::Errorf("loopdevice/assemble: create raw disk at {}: {}", specs.DiskOutputPath,
                                       NewPathError("open", specs.DiskOutputPath, errno)));
  if (::ftruncate(disk.get(), specs.DiskSizeBytes) != 0)
    return errors::Fail(errors::Errorf("loopdevice/assemble: create raw disk at {}: {}", specs.DiskOutputPath,
                                       NewPathError("truncate", specs.DiskOutputPath, errno)));
  if (auto st = attachLoop(disk.get()); !st) return st;
  // The loop device holds the file from here on.
  slog::Info("loopdevice: partitioning disk", "loop", loopDevicePath_, "layout", specs.PartitionLayout);
  auto parted =
      immutable
          ? PartitionWithUsr(ctx, host_, loopDevicePath_, gpt::BootSizeBytes, gpt::ESPSizeBytes)
          : Partition(ctx, host_, loopDevicePath_, gpt::BootSizeBytes, gpt::ESPSizeBytes);
  if (!parted) return errors::Fail(errors::Errorf("loopdevice/assemble: partition: {}", parted.error()));
  slog::Info("loopdevice: formatting partitions", "loop", loopDevicePath_, "os", specs.OSName);
  const auto& ids = specs.Reproducible;
  auto formatted = immutable
                       ? FormatWithUsr(ctx, host_, loopDevicePath_, specs.OSName, usrFilesystem(),
                                       ids.EFIUUID, ids.BootUUID, ids.UsrUUID, ids.FilesystemUUID)
                       : Format(ctx, host_, loopDevicePath_, specs.OSName, ids.EFIUUID,
                                ids.BootUUID, ids.UsrUUID, ids.FilesystemUUID);
  if (!formatted) return errors::Fail(errors::Errorf("loopdevice/assemble: format: {}", formatted.error()));
  slog::Info("loopdevice: mounting partitions", "loop", loopDevicePath_);
  // Set before mounting, because a mount step that fails half way may leave some partitions
  // mounted. mounted_ turns true only after the whole step, and Cleanup then treats a missing
  // partition mount as an error.
  mountStarted_ = true;
  immutableMounted_ = immutable;
  auto mounted = immutable ? MountWithUsr(host_, loopDevicePath_, specs.OSName) : Mount(host_, loopDevicePath_, specs.OSName);
  if (!mounted) return errors::Fail(errors::Errorf("loopdevice/assemble: mount: {}", mounted.error()));
  mounted_ = true;
  return {};
}

// Stores the descriptor and path as soon as the device is attached, since Cleanup releases a
// device only when it finds the descriptor here. Whether tried was filled in decides if the error
// can name a device.
errors::Status Assembler::attachLoop(int disk_fd) {
  std::string tried;
  auto dev = AttachToFreeLoopDevice(host_, disk_fd, &tried);
  if (!dev) {
    if (tried.empty()) return errors::Fail(errors::Errorf("loopdevice/assemble: find loop device: {}", dev.error()));
    return errors::Fail(errors::Errorf("loopdevice/assemble: attach loop device {}: {}", tried, dev.error()));
  }
  loopDeviceFd_ = dev->fd;
  loopDevicePath_ = dev->path;
  // What the kernel calls the disk file now tells, at the release, this run's binding from
  // another run's that took the device right after it was let go.
  auto backing = host_.LoopBackingFile(loopDevicePath_);
  loopBacking_ = backing ? *backing : "";
  slog::Info("loopdevice: attached loop device", "loop", loopDevicePath_);
  return {};
}

// Runs on the mounted tree after the bake. The EFI identifier is read back from partition 1, while
// those of root and boot come from specs. Moving /usr out comes before the boot loader step, which
// is told the file systems of usr, root and boot.
errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> Assembler::finishAssembly(
    const Context& ctx, bool immutable, const assembly::DiskAssembleSpecs& specs) {
  auto efi = GetDiskUUID(ctx, host_, PartitionPath(loopDevicePath_, 1));
  if (!efi) return errors::Fail(errors::Errorf("loopdevice/assemble: efi uuid: {}", efi.error()));
  const auto usr_fs = usrFilesystem();
  const bool lumora_usr = immutable && specs.OSName == "lumora";
  if (lumora_usr)
    if (auto st = separateUsrAndCreateSymlinks(ctx, usr_fs); !st)
      return errors::Fail(errors::Errorf("loopdevice/assemble: separate usr: {}", st.error()));

  slog::Info("loopdevice: installing bootloader (GRUB)...");
  pkg::grub::InstallConfig config;
  config.RootUUID = specs.Reproducible.FilesystemUUID;
  config.BootUUID = specs.Reproducible.BootUUID;
  config.EFIUUID = *efi;
  config.KernelParameters = specs.GRUBConfig.KernelParameters.Items();
  config.Immutable = immutable;
  config.UsrReadOnly = bakeOpts_.LumoraUsrReadOnly;
  config.UsrFilesystem = usr_fs;
  config.RootFilesystem = immutable ? "Ext4" : "Xfs";
  config.BootFilesystem = assembly::BootFilesystemFor(specs.OSName);
  if (auto st = install_(ctx, specs.OSName, loopDevicePath_, config); !st)
    return errors::Fail(errors::Errorf("loopdevice/assemble: grub install: {}", st.error()));
  slog::Info("loopdevice: bootloader installed successfully");

  // The zeroing below runs no program: a cancelled bake stops before it.
  if (auto live = ctx.Err(); !live)
    return errors::Fail(errors::Errorf("loopdevice/assemble: {}", live.error()));
  // With Erofs the plain mount/usr has kept its content up to here, through the boot loader step;
  // with Ext4 it was already emptied before the partition was mounted over it.
  if (lumora_usr && usr_fs == "Erofs")
    if (auto st = EmptyDir(kUsrDir); !st)
      return errors::Fail(
          errors::Errorf("loopdevice/assemble: clear plain /usr content after erofs separation: {}", st.error()));
  if (specs.OSName != "rhel")
    if (auto st = pkg::resolv::Symlink(); !st)
      return errors::Fail(errors::Errorf("loopdevice/assemble: resolv symlink: {}", st.error()));
  slog::Info("loopdevice: disk assembly completed", "path", specs.DiskOutputPath);
  return std::unique_ptr<assembly::AnyDiskAssembleResponse>(std::make_unique<assembly::DiskAssembleResponse>(
      specs.DiskOutputPath, "", specs.GetSpecsID(), assembly::StatusPass));
}

// Fills partition 3 with /usr in one of two ways. For Erofs the prebuilt image is written raw to
// the device, and the plain directory is left for finishAssembly to empty. For Ext4 the files are
// copied over, the directory is emptied, and the partition is mounted on it read-only.
errors::Status Assembler::separateUsrAndCreateSymlinks(const Context& ctx,
                                                       const std::string& usr_fs) {
  // mount/usr comes from the image: it must be the image's own directory, never a link out.
  struct stat st {};
  if (::lstat(kUsrDir, &st) != 0 || !S_ISDIR(st.st_mode))
    return errors::Fail(errors::Errorf("{} is not a directory", kUsrDir));
  const std::string device = PartitionPath(loopDevicePath_, 3);
  if (usr_fs == "Erofs") {
    if (auto s = WritePrebuiltErofsImage(kErofsImage, device); !s) return s;
    if (auto s = CreateUsrmergeSymlinks(MountDir); !s) return s;
  } else {
    if (auto s = copyUsrToPartition(ctx, device); !s) return s;
    // EmptyDir takes no context and cannot be interrupted, so a cancelled bake has to stop before
    // it.
    if (auto live = ctx.Err(); !live) return live;
    // Must come before the mount below: afterwards mount/usr shows the partition, and this call
    // would meet the copy instead of the original files.
    if (auto s = EmptyDir(kUsrDir); !s) return s;
    if (auto s = CreateUsrmergeSymlinks(MountDir); !s) return s;
    if (auto s = host_.Mount(device, kUsrDir, "ext4", MS_RDONLY | MS_NOATIME); !s)
      return errors::Fail(errors::Errorf("mount usr partition at mount/usr: {}", s.error()));
    usrMounted_ = true;
  }
  slog::Info("loopdevice: separated /usr to partition and created usrmerge symlinks", "filesystem", usr_fs);
  return {};
}

// Mounts the partition at the temporary directory mount/usrpart, copies mount/usr into it, makes
// bin/goss executable if it is there, then unmounts and removes the directory, which would
// otherwise remain in the root tree of the image.
errors::Status Assembler::copyUsrToPartition(const Context& ctx, const std::string& device) {
  if (auto s = host_.MkdirAll(kUsrPart, 0755); !s) return errors::Fail(errors::Errorf("mkdir usrpart: {}", s.error()));
  if (auto s = host_.Mount(device, kUsrPart, "ext4", MS_NOATIME); !s)
    return errors::Fail(errors::Errorf("mount usr partition at usrpart: {}", s.error()));
  // Unmounts on the early returns. done is set before the regular unmount below, so that it is not
  // tried a second time here.
  struct Unmount {
    Host& host;
    bool done = false;
    ~Unmount() {
      if (!done) (void)host.Unmount(kUsrPart, MNT_FORCE | MNT_DETACH);
    }
  } unmount{host_};
  // The trailing /. makes cp copy the content of the directory, hidden names included, rather than
  // the directory itself.
  if (auto s = host_.QuietRun(ctx, "/bin/cp",
                              {"-a", std::string(kUsrDir) + "/.", std::string(kUsrPart) + "/"});
      !s)
    return errors::Fail(errors::Errorf("copy /usr to usr partition: {}", s.error()));
  // The copied tree comes from the image: bin/goss is reached without following any link, so
  // that a link there cannot have a host file's mode changed.
  {
    Fd root(::open(kUsrPart, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // RESOLVE_BENEATH and RESOLVE_NO_XDEV also keep the lookup below kUsrPart and on its file
    // system. A link on the way gives ELOOP, which only warns, and a missing file is accepted
    // silently.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;
    Fd goss(root.get() < 0 ? -1 : static_cast<int>(::syscall(SYS_openat2, root.get(), "bin/goss", &how, sizeof how)));
    if (goss.get() < 0 && errno == ELOOP) {
      slog::Warn("loopdevice: bin/goss on the Usr partition is reached through a link; its mode is left as it is");
    } else if (goss.get() < 0 && errno != ENOENT) {
      return errors::Fail(
          errors::Errorf("chmod +x /usr/bin/goss on Usr partition: {}", NewPathError("open", "bin/goss", errno)));
    } else if (goss.get() >= 0) {
      struct stat st {};
      if (::fstat(goss.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(goss.get(), 0755) != 0)
        return errors::Fail(
            errors::Errorf("chmod +x /usr/bin/goss on Usr partition: {}", NewPathError("chmod", "bin/goss", errno)));
    }
  }
  ::sync();
  unmount.done = true;
  if (auto s = host_.Unmount(kUsrPart, MNT_FORCE | MNT_DETACH); !s)
    return errors::Fail(errors::Errorf("unmount usrpart: {}", s.error()));
  // Reached only once the unmount has succeeded: with the partition still mounted, RemoveAll would
  // delete the files just copied.
  if (auto s = pkg::file::RemoveAll(kUsrPart); !s) return errors::Fail(errors::Errorf("remove usrpart dir: {}", s.error()));
  return {};
}

// Undoes a run from the mounts down to the loop device. It carries on after a failure, collects
// the errors and returns them joined. The state is reset either way, so a second call finds
// nothing to do. The context is ignored, because the clean-up must also work after a cancellation.
errors::Status Assembler::Cleanup(const Context&) {
  std::vector<errors::Error> failed;
  if (mounted_ || mountStarted_) {
    slog::Info("loopdevice: unmounting partitions");
    // What is written must reach the disk file before the mounts go.
    if (Fd root(::open(MountDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root.get() >= 0) ::syncfs(root.get());
    // The mount points the boot-loader step binds (and proc) may never have been mounted; the
    // partitions must have been, when the mount step completed.
    std::vector<std::pair<std::string, bool>> targets = {{"mount/dev", false}, {"mount/sys", false}, {"mount/proc", false}};
    if (immutableMounted_ && usrFilesystem() != "Erofs") targets.push_back({kUsrDir, usrMounted_});
    // Children come before their parents: mount/boot/efi, then mount/boot, then the root, with the
    // mounts inside the root already queued ahead of them.
    for (const char* t : {"mount/boot/efi", "mount/boot", MountDir}) targets.push_back({t, mounted_});
    std::vector<errors::Error> unmount;
    // A target that was not mounted is an error only when required. After a mount step that failed
    // half way, EINVAL for mount/boot is ignored, whereas an error of another kind is kept.
    for (const auto& [target, required] : targets)
      if (auto s = host_.Unmount(target, MNT_DETACH); !s && (required || !NothingMounted(s.error())))
        unmount.push_back(s.error());
    if (!unmount.empty()) {
      auto joined = *errors::Join(unmount);
      slog::Error("loopdevice: unmount failed", "error", joined.Message());
      failed.push_back(errors::Errorf("loopdevice/cleanup: unmount: {}", joined));
    }
    mounted_ = mountStarted_ = immutableMounted_ = usrMounted_ = false;
  }
  if (loopDeviceFd_ >= 0) {
    slog::Info("loopdevice: releasing loop device", "loop", loopDevicePath_);
    // Partition devices of a loop device outlive its file unless they are dropped. The clean-up
    // runs after a cancelled bake too: not under its context.
    if (auto s = host_.QuietRun(Context::Background(), "partx", {"-d", loopDevicePath_}); !s)
      slog::Debug("loopdevice: partx -d failed, continuing", "path", loopDevicePath_, "error", s.error().Message());
    bool cleared = true;
    if (auto s = host_.LoopClrFd(loopDeviceFd_); !s) {
      cleared = false;
      slog::Error("loopdevice: LOOP_CLR_FD failed", "loop", loopDevicePath_, "error", s.error().Message());
      failed.push_back(errors::Errorf("loopdevice/cleanup: LOOP_CLR_FD on {}: {}", loopDevicePath_, s.error()));
    }
    host_.Close(loopDeviceFd_);
    // The descriptor is closed first, since the kernel can keep the binding until the last user of
    // the device closes it. Without a successful LOOP_CLR_FD there is no release to wait for.
    if (cleared)
      if (auto s = host_.WaitLoopReleased(loopDevicePath_, loopBacking_); !s)
        failed.push_back(errors::Errorf("loopdevice/cleanup: {}", s.error()));
    // Resetting the descriptor is what lets AssembleDisk run again, even when the release has
    // failed.
    loopDeviceFd_ = -1;
    loopDevicePath_.clear();
    loopBacking_.clear();
  }
  if (failed.empty()) return {};
  return errors::Fail(*errors::Join(failed));
}

}  // namespace internal::disk::loopdevice

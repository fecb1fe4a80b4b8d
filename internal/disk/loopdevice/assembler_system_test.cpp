// The loop-device assembler on the running kernel: real loop devices, partitions, file systems,
// mounts and the boot-loader installation in a change of root, with a stand-in bake unpacking a
// busybox tree whose boot tools log their calls. Needs root and skips otherwise.
//
// This kernel may lack a vfat driver: the test host then stages the EFI system partition in the
// plain directory mount/boot/efi and writes what is there onto p1 with mtools when it is
// unmounted.

#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>

#include "internal/disk/assembly/fat.h"
#include "internal/disk/gpt/gpt.h"
#include "internal/disk/loopdevice/assembler.h"
#include "internal/disk/testing/standin.h"
#include "pkg/cmd/cmd.h"
#include "pkg/grub/identity.h"
#include "pkg/types/variants.h"
#include "platform/testing/log.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace internal::disk::loopdevice {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace types = pkg::types;
using disk::testing::BakeScript;

using disk::testing::kMiB;
using disk::testing::ReadText;
using disk::testing::kRawDisk;

// The kernel lists one file system per line, with the name after a tab, so matching "\tvfat" takes
// only the exact name. Just the types registered at that moment appear: a vfat module not yet
// loaded counts as missing, and the partition is then staged.
bool KernelHasVfat() {
  std::istringstream lines(ReadText("/proc/filesystems"));
  for (std::string line; std::getline(lines, line);)
    if (line.ends_with("\tvfat")) return true;
  return false;
}

// The running host, with the EFI system partition staged when the kernel cannot mount vfat.
class StagingHost final : public Host {
 public:
  errors::Result<int> Open(const std::string& path) override { return real_.Open(path); }
  void Close(int fd) override { real_.Close(fd); }
  errors::Result<int> LoopCtlGetFree(int fd) override { return real_.LoopCtlGetFree(fd); }
  errors::Status LoopGetStatus(int fd) override { return real_.LoopGetStatus(fd); }
  errors::Status LoopSetFd(int loop_fd, int file_fd) override { return real_.LoopSetFd(loop_fd, file_fd); }
  errors::Status LoopClrFd(int fd) override { return real_.LoopClrFd(fd); }
  errors::Result<std::string> LoopBackingFile(const std::string& path) override { return real_.LoopBackingFile(path); }
  errors::Status WaitLoopReleased(const std::string& path, const std::string& bound_to) override {
    return real_.WaitLoopReleased(path, bound_to);
  }
  errors::Result<gpt::Layout> WritePartitionTable(const std::string& device, uint64_t boot, uint64_t esp,
                                                  bool immutable) override {
    return real_.WritePartitionTable(device, boot, esp, immutable);
  }
  errors::Status MkdirAll(const std::string& path, mode_t mode) override { return real_.MkdirAll(path, mode); }
  errors::Result<std::vector<std::string>> MountsBelow(const std::string& dir) override {
    return real_.MountsBelow(dir);
  }
  // On a kernel without vfat the call reports success but mounts nothing. The source device is
  // kept in staged_, and files written to the target land in the plain directory there until
  // Unmount moves them onto the device.
  errors::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                       unsigned long flags) override {
    if (fstype == "vfat" && !vfat_) {
      staged_ = source;
      return {};
    }
    return real_.Mount(source, target, fstype, flags);
  }
  errors::Status Unmount(const std::string& target, int flags) override {
    // The comparison is with the exact relative path, so Unmount has to be called with the same
    // spelling. An empty staged_ means there is nothing to flush, either because vfat was really
    // mounted or because the flush is already done; both go to the real host.
    if (target != "mount/boot/efi" || staged_.empty()) return real_.Unmount(target, flags);
    // Each top-level entry is copied with its subtree into the root of the FAT file system on the
    // device, then deleted, so the boot partition keeps no second copy. When mcopy fails, staged_
    // stays set and a repeated Unmount goes on with the entries still there.
    for (auto& e : fs::directory_iterator(target)) {
      auto out = pkg::cmd::CombinedOutput(platform::context::Context::Background(), "mcopy",
                                          {"-s", "-p", "-i", staged_, e.path().string(), "::/"});
      if (!out) return errors::Fail(errors::Errorf("mcopy {}: {}", e.path().string(), out.error()));
      fs::remove_all(e.path());
    }
    staged_.clear();
    return {};
  }
  errors::Status QuietRun(const platform::context::Context& ctx, const std::string& p,
                          const std::vector<std::string>& a) override {
    return real_.QuietRun(ctx, p, a);
  }
  errors::Status RunDiscard(const platform::context::Context& ctx, const std::string& p,
                            const std::vector<std::string>& a) override {
    return real_.RunDiscard(ctx, p, a);
  }
  errors::Result<std::string> CombinedOutput(const platform::context::Context& ctx,
                                             const std::string& p,
                                             const std::vector<std::string>& a) override {
    return real_.CombinedOutput(ctx, p, a);
  }

 private:
  Host& real_ = SystemHost();
  // Read once when the host is built, so Mount and Unmount cannot disagree halfway through an
  // assembly.
  const bool vfat_ = KernelHasVfat();
  // The device whose file system is being staged, empty when there is none. It holds a single
  // device, so a second staged mount would replace the first.
  std::string staged_;
};

// Whether the bytes of [start, start+size) of the file hold text; only data segments are read.
bool RangeHolds(const std::string& path, uint64_t start, uint64_t size, const std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string carry, buf(4 << 20, '\0');
  bool found = false;
  for (uint64_t pos = start; pos < start + size && !found;) {
    // SEEK_DATA gives the first offset at or after pos that holds data, and fails when only a hole
    // follows. Data that begins behind the range ends the scan as well.
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) >= start + size) break;
    // After a jump over a hole the carried bytes no longer touch the next ones; keeping them could
    // report a match joined from two separate places.
    if (static_cast<uint64_t>(data) != pos) carry.clear();
    pos = static_cast<uint64_t>(data);
    // The read is cut at the end of the range: for 10 MiB of data the chunks are at most 4, 4 and
    // 2 MiB, so a neighbouring partition never contributes bytes.
    const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), start + size - pos), data);
    if (n <= 0) break;
    const std::string window = carry + buf.substr(0, static_cast<std::size_t>(n));
    found = window.find(text) != std::string::npos;
    // Keeps the last text.size() - 1 bytes, so a text split between two chunks is found in the
    // next window. With a text of 5 bytes, 4 are carried: enough for any split, too few to hold a
    // whole match.
    carry = window.substr(window.size() - std::min(window.size(), text.size() - 1));
    pos += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return found;
}

// What the test sees while the boot loader is being installed.
struct AtInstall {
  // Taken before the real installation runs, so the dev, sys and proc mounts that it adds are not
  // in the list.
  std::vector<std::string> mounts;  // under the working directory
  bool usr_read_only = false;
  std::string usr_marker;   // mount/usr/share/marker.txt
  fs::perms goss_mode{};    // mount/usr/bin/goss
};

// Runs each test as root in its own temporary directory and mount namespace. A test fills script_
// with its bake, builds assembler_ with Make and assembles; TearDown then cleans up and fails the
// test if a mount or loop device is left.
class AssemblerSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and the test body does not run, but TearDown still does; work_ is
    // empty then and tells it that there is nothing to undo.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop devices";
    // All tools are looked up in advance, so a missing one skips the test instead of failing it
    // with a disk half built.
    for (const char* p : {"partx", "sgdisk", "blkid", "mkfs.vfat", "mkfs.ext4", "mkfs.xfs", "mkfs.erofs", "fsck.fat",
                          "mcopy", "mtype", "busybox"})
      if (!pkg::cmd::LookPath(p)) GTEST_SKIP() << p << " not installed";
    // Mounts made here stay out of the namespaces other tests make meanwhile, which would
    // keep this test's devices bound.
    ASSERT_TRUE(platform::testing::EnterPrivateMountNamespace()) << std::strerror(errno);
    ASSERT_FALSE(dir_.path().empty());
    // The kernel lists mount points by resolved path. A temporary directory reached through a
    // symbolic link would otherwise not match the text comparison with mountinfo in Make.
    work_ = fs::canonical(dir_.path()).string();
    // The assembler works on relative names such as "mount", so the working directory decides
    // where everything is created.
    ASSERT_TRUE(cwd_.emplace(work_).ok());
    fs::create_directories("cache");
  }
  // Whatever happened: nothing of the test stays mounted or bound.
  void TearDown() override {
    if (work_.empty()) return;
    // The result is dropped because the two checks below judge what is really left. A test that
    // has already cleaned up comes through here a second time unless it reset assembler_.
    if (assembler_) (void)assembler_->Cleanup(ctx_);
    auto mounts = disk::testing::MountsUnder(work_);
    EXPECT_TRUE(mounts.empty()) << "left mounted: " << fmt::format("{}", fmt::join(mounts, " "));
    // Sorting through reverse iterators gives descending order, so "/mount/boot" comes before
    // "/mount" and inner mounts go first. MNT_DETACH also takes away a mount that is still in use.
    std::sort(mounts.rbegin(), mounts.rend());
    for (const auto& m : mounts) ::umount2((work_ + m).c_str(), MNT_DETACH);
    auto loops = disk::testing::LoopDevicesUnder(work_);
    EXPECT_TRUE(loops.empty()) << "left bound: " << fmt::format("{}", fmt::join(loops, " "));
    // The partition devices are removed before the loop device is detached. This runs after the
    // unmounting above, since a mounted file system would keep the device bound.
    for (const auto& l : loops) {
      (void)pkg::cmd::RunDiscard(platform::context::Context::Background(), "partx", {"-d", l});
      (void)pkg::cmd::RunDiscard(platform::context::Context::Background(), "losetup", {"-d", l});
    }
    cwd_.reset();
  }

  // Wraps the real installation: the installer first records the state of the mounted tree in
  // seen_, then calls pkg::grub::Install and hands its result back unchanged. It captures the
  // fixture, so the assembler must not outlive it.
  std::unique_ptr<Assembler> Make(const types::AnyBakeSpecs& spec, bakery::BakeOpts opts) {
    return std::make_unique<Assembler>(
        spec, std::move(opts), std::make_shared<disk::testing::StandInFactory>(script_), host_,
        [this](const platform::context::Context& ctx, const std::string& os,
               const std::string& loop, pkg::grub::InstallConfig config) {
          seen_.mounts = disk::testing::MountsUnder(work_);
          // In mountinfo the options follow the mount point, as in ".../mount/usr ro,relatime
          // ...". The blanks around the path keep "/mount/usr/lib" from matching. Without a mount
          // on /usr no line matches, and usr_read_only keeps its earlier value.
          std::istringstream lines(ReadText("/proc/self/mountinfo"));
          for (std::string line; std::getline(lines, line);)
            if (line.find(" " + work_ + "/mount/usr ") != std::string::npos)
              seen_.usr_read_only = line.find(" ro,") != std::string::npos || line.find(" ro ") != std::string::npos;
          seen_.usr_marker = ReadText("mount/usr/share/marker.txt");
          std::error_code ec;
          // symlink_status looks at the entry itself, not at the target of a link, and the error
          // code keeps a missing file from throwing inside the assembly.
          seen_.goss_mode = fs::symlink_status("mount/usr/bin/goss", ec).permissions();
          return pkg::grub::Install(ctx, os, loop, std::move(config));
        });
  }

  platform::testing::TempDir dir_{"loopsystem"};
  std::string work_;
// Optional because the directory is known only once SetUp has resolved it.
std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
  // Declared before assembler_, which holds a reference to it: members are destroyed in reverse
  // order, so the assembler goes first.
  StagingHost host_;
  std::shared_ptr<BakeScript> script_ = std::make_shared<BakeScript>();
  std::unique_ptr<Assembler> assembler_;
  AtInstall seen_;
  // Both variables are inherited by the tools run as child processes. This one makes mtools skip
  // its consistency checks of the disk geometry; the next fixes the time that tools honouring
  // SOURCE_DATE_EPOCH write.
  platform::testing::ScopedEnv mtools_{"MTOOLS_SKIP_CHECK", "1"};
  platform::testing::ScopedEnv epoch_{"SOURCE_DATE_EPOCH", "1700000000"};
  const assembly::AnyDiskAssemble::Context ctx_ = platform::context::Context::Background();
};

assembly::DiskAssembleSpecs Request(const std::string& os, bool immutable, int64_t size) {
  // The last value contains a single quote, so an argument that needs quoting goes through every
  // assembly of this file.
  return disk::testing::Request(os, immutable ? "immutable" : "standard", size, {"console=ttyS0", "a'b"});
}

// Each case goes through three stages whose order matters: the tree under mount is inspected while
// still mounted, Cleanup releases it, and then the raw disk file is read on its own, without a
// loop device.
TEST_F(AssemblerSystemTest, DisksOnLoopDevices) {
  struct Case {
    std::string name;
    const char* variant;
    std::string os;
    bool immutable, erofs;
    int64_t size;
    // The type expected on the boot partition, and the boot tool whose call must come second in
    // the log.
    std::string boot_type, first_tool;
  };
  const std::vector<Case> cases = {
      {"ubuntu", types::VariantUbuntu2204, "ubuntu", false, false, 20480 * kMiB, "ext4", "grub-install"},
      {"rhel", types::VariantRHEL9, "rhel", false, false, 20480 * kMiB, "xfs", "dracut"},
      {"lumora ext4 /usr", types::VariantLumora5Immutable, "lumora", true, false, 5120 * kMiB, "ext4",
       "mk-setup-grub.sh"},
      {"lumora erofs /usr", types::VariantLumora5Immutable, "lumora", true, true, 5120 * kMiB, "ext4",
       "mk-setup-grub.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("cache");
    // The assertion on Cleanup ends the test before a next round could start, so this deletes a
    // plain directory and not the contents of a partition still mounted.
    fs::remove_all("mount");
    fs::create_directories("cache");
    // The installer only sets usr_read_only when it finds a /usr mount. Without this reset the
    // true from the ext4 case would carry over into the erofs case, which expects false.
    seen_ = {};
    *script_ = {};
    script_->bake = [](const bakery::BakeOpts& o) {
      auto st = disk::testing::UnpackIntoMount(o);
      // The assembler deletes the image once it is written to the partition, so a copy is set
      // aside here for the byte comparison at the end.
      if (st && o.UsrFilesystemErofs) fs::copy_file("usr-erofs/usr.erofs", "expected-usr.erofs",
                                                     fs::copy_options::overwrite_existing);
      return st;
    };
    auto spec = std::move(*types::NewSpecs(c.variant));
    bakery::BakeOpts opts;
    opts.UsrFilesystemErofs = c.erofs;
    opts.LumoraUsrReadOnly = c.immutable;
    assembler_ = Make(*spec, opts);
    const auto request = Request(c.os, c.immutable, c.size);
    auto res = assembler_->AssembleDisk(ctx_, request);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)->GetStatus(), "pass");
    EXPECT_EQ((*res)->GetChecksum(), "");
    // Only the prefix is compared, as the kernel chooses the device number.
    EXPECT_TRUE(assembler_->String().starts_with("LoopDeviceAssembler{loop: /dev/loop")) << assembler_->String();

    // What the boot loader saw and left.
    const std::string calls = ReadText("mount/calls");
    EXPECT_TRUE(calls.starts_with("mount\n" + c.first_tool)) << calls;
    EXPECT_EQ(fs::is_symlink("mount/etc/resolv.conf"), c.os != "rhel");
    // The immutable layout names its root by partition label in fstab; in the standard one the
    // file system identifier from the request must appear.
    EXPECT_NE(ReadText("mount/etc/fstab").find(c.immutable ? "PARTLABEL=Root" : request.Reproducible.BootUUID),
              std::string::npos);
    std::vector<std::string> want_mounts = {"/mount", "/mount/boot"};
    // An erofs image is written straight onto the partition and not mounted during assembly, so
    // only the ext4 variant adds a /usr mount.
    if (c.immutable && !c.erofs) want_mounts.push_back("/mount/usr");
    EXPECT_EQ(seen_.mounts, want_mounts);
    // The boot loader's mounts stay for the clean-up.
    const auto now = disk::testing::MountsUnder(work_);
    for (const char* m : {"/mount/dev", "/mount/sys", "/mount/proc"})
      EXPECT_NE(std::find(now.begin(), now.end(), m), now.end()) << m;
    if (c.immutable) {
      // The boot loader sees /usr: from its partition (read-only), or still plain for erofs.
      EXPECT_EQ(seen_.usr_marker, disk::testing::kUsrMarker);
      EXPECT_EQ(seen_.usr_read_only, !c.erofs);
      if (!c.erofs) {
        EXPECT_EQ(seen_.goss_mode, fs::perms(0755));
      }
      // The target is relative, so the link resolves inside the tree both under "mount" and once
      // the disk is the root.
      EXPECT_EQ(fs::read_symlink("mount/lib"), "usr/lib");
      EXPECT_EQ(fs::read_symlink("mount/bin"), "usr/bin");  // the image's own link stayed
    }
    if (c.erofs) {
      EXPECT_FALSE(fs::exists("usr-erofs/usr.erofs"));
      // Equality with the end iterator means an empty directory. It must still exist, as the mount
      // point for /usr; a missing one would throw here.
      EXPECT_EQ(fs::directory_iterator("mount/usr"), fs::directory_iterator());
    }

    // Fatal on failure, because the checks below read the disk file and need everything flushed
    // and released.
    ASSERT_TRUE(assembler_->Cleanup(ctx_));
    EXPECT_EQ(assembler_->String(), "LoopDeviceAssembler{idle}");
    EXPECT_TRUE(disk::testing::MountsUnder(work_).empty());
    EXPECT_TRUE(disk::testing::LoopDevicesUnder(work_).empty());

    // The disk on its own: table, file systems with their identifiers, a clean ESP holding the
    // wrapper.
    auto verified =
        pkg::cmd::OutputRun(platform::context::Context::Background(), "sgdisk", {"-v", kRawDisk});
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_NE(verified->find("No problems found."), std::string::npos) << *verified;
    // The expected layout is computed from the same sizes as the request and supplies the byte
    // offsets for probing inside the file.
    const auto layout = *gpt::ComputeLayout(c.size, gpt::BootSizeBytes, gpt::ESPSizeBytes, c.immutable);
    const auto& ids = request.Reproducible;
    EXPECT_EQ(disk::testing::ProbeAt(kRawDisk, layout.Boot.StartByte(), "TYPE"), c.boot_type);
    EXPECT_EQ(disk::testing::ProbeAt(kRawDisk, layout.Boot.StartByte(), "UUID"), ids.BootUUID);
    EXPECT_EQ(disk::testing::ProbeAt(kRawDisk, layout.Root.StartByte(), "UUID"), ids.FilesystemUUID);
    EXPECT_EQ(disk::testing::ProbeAt(kRawDisk, layout.Root.StartByte(), "LABEL"), "Root");
    // The shifts turn bytes into the 1 MiB blocks dd counts in: an offset of 1048576 becomes
    // skip=1. This relies on the partition starting and ending on whole MiB. fsck.fat -n checks
    // without repairing, and its exit status decides.
    auto esp = pkg::cmd::CombinedOutput(
        platform::context::Context::Background(), "sh",
        {"-c", fmt::format(
                   "dd if={} of=esp.img bs=1M skip={} count={} status=none && fsck.fat -n esp.img",
                   kRawDisk, layout.ESP.StartByte() >> 20, layout.ESP.SizeBytes() >> 20)});
    EXPECT_TRUE(esp) << (esp ? "" : esp.error().Message());
    // FAT has room for a 32-bit volume number only, so the requested identifier is first reduced
    // to one and compared in its display form.
    EXPECT_EQ(disk::testing::ProbeAt("esp.img", 0, "UUID"), assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID)));
    if (c.os == "ubuntu") {
      auto wrapper = pkg::cmd::OutputRun(platform::context::Context::Background(), "mtype",
                                         {"-i", "esp.img", "::/EFI/ubuntu/grub.cfg"});
      ASSERT_TRUE(wrapper) << wrapper.error().Message();
      // The file's text has to occur within the text that Wrappers.Ubuntu gives, not the other way
      // round.
      EXPECT_NE(pkg::grub::Wrappers.Ubuntu(ids.BootUUID).find(*wrapper), std::string::npos);
    }
    // Deleting /usr from the root partition would merely free its blocks and leave the marker
    // readable in the raw bytes, so its absence shows that the contents were overwritten.
    if (c.immutable) {
      // /usr lives on p3 only: no byte of it is left on the root partition.
      EXPECT_FALSE(RangeHolds(kRawDisk, layout.Root.StartByte(), layout.Root.SizeBytes(), disk::testing::kUsrMarker));
      if (!c.erofs) {
        EXPECT_TRUE(RangeHolds(kRawDisk, layout.Usr.StartByte(), layout.Usr.SizeBytes(), disk::testing::kUsrMarker));
        EXPECT_EQ(disk::testing::ProbeAt(kRawDisk, layout.Usr.StartByte(), "UUID"), ids.UsrUUID);
      } else {
        const std::string image = ReadText("expected-usr.erofs");
        // With an empty copy the comparison below would match without reading a byte.
        ASSERT_FALSE(image.empty());
        std::string on_disk(image.size(), '\0');
        int fd = ::open(kRawDisk, O_RDONLY);
        // Only as many bytes as the image has are compared; the rest of the partition is not
        // looked at.
        ASSERT_EQ(::pread(fd, on_disk.data(), on_disk.size(), static_cast<off_t>(layout.Usr.StartByte())),
                  static_cast<ssize_t>(on_disk.size()));
        ::close(fd);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary images.
        EXPECT_TRUE(on_disk == image) << "p3 differs from the erofs image";
      }
    }
    // Dropped before its disk file is deleted; TearDown then finds no assembler and does not clean
    // up again.
    assembler_.reset();
    fs::remove(kRawDisk);
  }
}

// The image's /usr/bin/goss is a link to a host file: the mode change of the copied goss must not
// reach the host.
TEST_F(AssemblerSystemTest, GossLinkLeavesHostFilesAlone) {
  const std::string outside = work_ + "/host-secret";
  { std::ofstream(outside) << "secret"; }
  // Differs from the 0755 that goss receives, so a change made through the link would show.
  fs::permissions(outside, fs::perms(0600));
  script_->bake = [outside](const bakery::BakeOpts&) {
    auto st = disk::testing::WriteTree("mount");
    fs::remove("mount/usr/bin/goss");
    fs::create_symlink(outside, "mount/usr/bin/goss");
    return st;
  };
  auto spec = std::move(*types::NewSpecs(types::VariantLumora5Immutable));
  assembler_ = Make(*spec, {});
  auto res = assembler_->AssembleDisk(ctx_, Request("lumora", true, 5120 * kMiB));
  ASSERT_TRUE(res) << res.error().Message();
  // The copy keeps the link as a link. This has to be checked before Cleanup, which takes the tree
  // away.
  EXPECT_TRUE(fs::is_symlink("mount/usr/bin/goss"));
  EXPECT_TRUE(assembler_->Cleanup(ctx_));
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0600));
}

// A run killed in the middle of its bake leaves its disk mounted; the next run refuses to mount
// over it instead of hiding it.
TEST_F(AssemblerSystemTest, RestartAfterAKilledRun) {
  script_->bake = [](const bakery::BakeOpts& o) {
    auto st = disk::testing::UnpackIntoMount(o);
    ::kill(::getpid(), SIGKILL);
    return st;
  };
  auto spec = std::move(*types::NewSpecs(types::VariantUbuntu2204));
  // The child shares the test's mount namespace, so what it mounted outlives it and stays visible
  // here.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto a = Make(*spec, {});
    (void)a->AssembleDisk(ctx_, Request("ubuntu", false, 20480 * kMiB));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Shows that the kill really struck during the bake: had the assembly returned, the child would
  // have exited normally with 0.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(disk::testing::MountsUnder(work_).empty());

  // The killed run's loop device keeps the deleted file's data alive. With the name gone, the
  // check further down can tell that the refused run created no new disk.
  fs::remove(kRawDisk);
  script_->bake = [](const bakery::BakeOpts& o) { return disk::testing::UnpackIntoMount(o); };
  assembler_ = Make(*spec, {});
  auto res = assembler_->AssembleDisk(ctx_, Request("ubuntu", false, 20480 * kMiB));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "loopdevice/assemble: mount: mount is already mounted, left by an interrupted run; unmount everything "
            "below mount and detach its loop device first");
  EXPECT_FALSE(fs::exists(kRawDisk));
  EXPECT_TRUE(assembler_->Cleanup(ctx_));
  // The test's clean-up (TearDown) expects nothing left: release the killed run's disk here.
  auto mounts = disk::testing::MountsUnder(work_);
  std::sort(mounts.rbegin(), mounts.rend());
  for (const auto& m : mounts) ::umount2((work_ + m).c_str(), MNT_DETACH);
  for (const auto& l : disk::testing::LoopDevicesUnder(work_)) {
    (void)pkg::cmd::RunDiscard(platform::context::Context::Background(), "partx", {"-d", l});
    (void)pkg::cmd::RunDiscard(platform::context::Context::Background(), "losetup", {"-d", l});
  }
  // The kernel releases a device some time after the lazy unmount, so this polls for up to 100
  // times 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !disk::testing::LoopDevicesUnder(work_).empty(); ++i) ::usleep(50 * 1000);
}

// The mount table escapes blanks; a sibling that only starts with the same letters is not below.
TEST_F(AssemblerSystemTest, MountsBelowReadsEscapedNames) {
  for (const char* dir : {"mount/a b", "mountain"}) {
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, nullptr), 0) << dir;
  }
  auto got = host_.MountsBelow("mount");
  // Released before the assertions, so that a failing one leaves neither mount behind.
  for (const char* dir : {"mount/a b", "mountain"}) ::umount2(dir, MNT_DETACH);
  ASSERT_TRUE(got) << got.error().Message();
  // The name comes back relative, as the directory was given, with the blank restored from its
  // escaped form. "mount" itself is a plain directory here and is not listed.
  EXPECT_EQ(*got, std::vector<std::string>{"mount/a b"});
}

// A failure after the bake: the clean-up still releases every mount and the loop device.
TEST_F(AssemblerSystemTest, FailureAfterTheBakeReleasesEverything) {
  // Writes the tree but no erofs image, while the option below asks for one, so the bake succeeds
  // and the step after it fails.
  script_->bake = [](const bakery::BakeOpts&) { return disk::testing::WriteTree("mount"); };
  auto spec = std::move(*types::NewSpecs(types::VariantLumora5Immutable));
  bakery::BakeOpts opts;
  opts.UsrFilesystemErofs = true;
  assembler_ = Make(*spec, opts);
  auto res = assembler_->AssembleDisk(ctx_, Request("lumora", true, 5120 * kMiB));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("loopdevice/assemble: separate usr: open prebuilt erofs image "
                                                "usr-erofs/usr.erofs (expected to be built by SysPrep): "))
      << res.error().Message();
  // AssembleDisk leaves its mounts in place when it fails; releasing them is up to the caller's
  // Cleanup.
  EXPECT_FALSE(disk::testing::MountsUnder(work_).empty());
  auto st = assembler_->Cleanup(ctx_);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(disk::testing::MountsUnder(work_).empty());
  EXPECT_TRUE(disk::testing::LoopDevicesUnder(work_).empty());
}

// A process working inside the mounted tree keeps its file system alive after the lazy unmount:
// the loop device cannot go, and the clean-up says so.
TEST_F(AssemblerSystemTest, BusyFileSystemFailsTheCleanup) {
  script_->bake = [](const bakery::BakeOpts& o) { return disk::testing::UnpackIntoMount(o); };
  auto spec = std::move(*types::NewSpecs(types::VariantUbuntu2204));
  assembler_ = Make(*spec, {});
  ASSERT_TRUE(assembler_->AssembleDisk(ctx_, Request("ubuntu", false, 20480 * kMiB)));
  // The open file pins the file system. O_CLOEXEC keeps programs started by the clean-up from
  // inheriting the descriptor and holding it longer.
  int busy = ::open("mount/etc/os-release", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  auto st = assembler_->Cleanup(ctx_);
  ::close(busy);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(" is still bound to "), std::string::npos) << st.error().Message();
  // The lazy unmount has already emptied the mount table, so the loop device alone is what the
  // clean-up reports.
  EXPECT_TRUE(disk::testing::MountsUnder(work_).empty());
  // Once the file is closed the kernel lets the device go.
  for (int i = 0; i < 100 && !disk::testing::LoopDevicesUnder(work_).empty(); ++i) ::usleep(50 * 1000);
  EXPECT_TRUE(disk::testing::LoopDevicesUnder(work_).empty());
}

}  // namespace
}  // namespace internal::disk::loopdevice

// The loop-device steps on the running kernel: needs root, loop devices and the host's
// partitioning and file-system programs, and skips otherwise.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <csignal>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "internal/disk/assembly/assembly.h"
#include "internal/disk/assembly/fat.h"
#include "internal/disk/gpt/gpt.h"
#include "internal/disk/loopdevice/format.h"
#include "internal/disk/loopdevice/host.h"
#include "internal/disk/loopdevice/loop.h"
#include "internal/disk/loopdevice/mount.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"
#include "internal/disk/loopdevice/partition.h"
#include "pkg/cmd/cmd.h"

namespace internal::disk::loopdevice {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string s) {
  auto first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mount points at or below dir, with their file-system types.
std::map<std::string, std::string> MountsUnder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point;
    f >> id >> parent >> devno >> root >> point;
    auto dash = line.find(" - ");
    std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
    if (point == dir.string() || point.starts_with(dir.string() + "/"))
      out[point.substr(dir.string().size())] = type;
  }
  return out;
}

// blkid's low-level probe of one tag; empty when the device has no such tag or no file system.
std::string Blkid(const std::string& device, const std::string& tag) {
  auto out = pkg::cmd::OutputRun(platform::context::Context::Background(), "blkid",
                                 {"-p", "-s", tag, "-o", "value", device});
  return out ? Trim(*out) : "";
}

// Reads the first and the last MiB of a device through a descriptor of its own.
void ReadThrough(const std::string& device, uint64_t bytes) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << device;
  std::string buf(1 << 20, '\0');
  EXPECT_EQ(pread(fd, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
  EXPECT_EQ(pread(fd, buf.data(), buf.size(), static_cast<off_t>(bytes - buf.size())),
            static_cast<ssize_t>(buf.size()));
  close(fd);
}

// Runs of blanks as one blank, none at the start of a line.
std::string Squeeze(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == ' ' && (out.empty() || out.back() == ' ' || out.back() == '\n')) continue;
    if (ch == '\n' && !out.empty() && out.back() == ' ') out.pop_back();
    out += ch;
  }
  return out;
}

bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

bool KernelHasFilesystem(const std::string& name) {
  std::istringstream lines(ReadFile("/proc/filesystems"));
  for (std::string line; std::getline(lines, line);)
    if (line.ends_with("\t" + name)) return true;
  return false;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/dev/loop-control", R_OK | W_OK) != 0 && access("/dev/loop0", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no loop devices";
    for (const char* p :
         {"partx", "sgdisk", "blkid", "mkfs.vfat", "mkfs.ext4", "mkfs.xfs", "fsck.fat", "mcopy", "dumpe2fs"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " not installed";
    // Mounts made here stay out of the namespaces other tests make meanwhile, which would
    // keep this test's devices bound.
    ASSERT_TRUE(platform::testing::EnterPrivateMountNamespace()) << std::strerror(errno);
    std::string tmpl = (fs::temp_directory_path() / "loopdevice-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    ASSERT_TRUE(cwd_.emplace(dir_.string()).ok());
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
  }

  void TearDown() override {
    CleanUp();
    if (!dir_.empty()) {
      cwd_.reset();
      fs::remove_all(dir_);
    }
  }

  // Unmounts, drops the partition devices and frees the loop device; safe to call twice.
  void CleanUp() {
    if (dir_.empty()) return;
    (void)UnmountAll(host_, true);
    if (loop_) {
      (void)pkg::cmd::RunDiscard(platform::context::Context::Background(), "partx",
                                 {"-d", loop_->path});
      (void)host_.LoopClrFd(loop_->fd);
      host_.Close(loop_->fd);
      loop_.reset();
    }
    if (file_fd_ >= 0) {
      close(file_fd_);
      file_fd_ = -1;
    }
  }

  Host& host_ = SystemHost();
  fs::path dir_;
  std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
  std::optional<LoopDevice> loop_;
  int file_fd_ = -1;
};

TEST_F(SystemTest, PartitionFormatMountAndCleanUp) {
  struct Case {
    std::string os;
    bool immutable;
    std::string usr_fs;
    uint64_t disk_bytes;
  };
  const std::vector<Case> cases = {
      {"rhel", false, "", 20ull << 30},
      {"ubuntu", true, "Ext4", 5ull << 30},
      {"lumora", true, "Erofs", 5ull << 30},
  };
  const bool have_vfat = KernelHasFilesystem("vfat");
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + (c.immutable ? " immutable " + c.usr_fs : " standard"));
    assembly::DiskAssembleSpecs specs;
    specs.DiskSizeBytes = static_cast<int64_t>(c.disk_bytes);
    specs.OSName = c.os;
    specs.PartitionLayout =
        c.immutable ? assembly::PartitionLayoutImmutable : assembly::PartitionLayoutStandard;
    const auto ids = assembly::DeriveReproducibleConfig(specs);

    // Attach the raw disk.
    const std::string raw = (dir_ / "raw-disk.img").string();
    std::ofstream(raw).close();
    fs::resize_file(raw, c.disk_bytes);
    file_fd_ = open(raw.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file_fd_, 0);
    auto dev = AttachToFreeLoopDevice(host_, file_fd_);
    ASSERT_TRUE(dev) << dev.error().Message();
    loop_ = *dev;
    const std::string name = fs::path(loop_->path).filename();
    EXPECT_EQ(Trim(ReadFile("/sys/block/" + name + "/loop/backing_file")), raw);

    // Read the empty disk through the device first, as udev's probe does on a normal host:
    // while the device stays open the kernel keeps those blocks cached.
    ReadThrough(loop_->path, c.disk_bytes);

    // Partition: the kernel knows every partition where the layout puts it.
    auto partitioned = c.immutable
                           ? PartitionWithUsr(platform::context::Context::Background(), host_,
                                              loop_->path, gpt::BootSizeBytes, gpt::ESPSizeBytes)
                           : Partition(platform::context::Context::Background(), host_, loop_->path,
                                       gpt::BootSizeBytes, gpt::ESPSizeBytes);
    ASSERT_TRUE(partitioned) << partitioned.error().Message();
    auto layout =
        gpt::ComputeLayout(specs.DiskSizeBytes, gpt::BootSizeBytes, gpt::ESPSizeBytes, c.immutable);
    std::vector<gpt::Range> ranges = {layout->ESP, layout->Boot};
    if (c.immutable) ranges.push_back(layout->Usr);
    ranges.push_back(layout->Root);
    for (size_t k = 1; k <= ranges.size(); ++k) {
      const std::string part = name + "p" + std::to_string(k);
      EXPECT_EQ(Trim(ReadFile("/sys/block/" + name + "/" + part + "/start")),
                std::to_string(ranges[k - 1].StartSector));
      EXPECT_EQ(Trim(ReadFile("/sys/block/" + name + "/" + part + "/size")),
                std::to_string(ranges[k - 1].SizeSectors));
      struct stat st;
      EXPECT_TRUE(stat(("/dev/" + part).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) << part;
    }
    EXPECT_FALSE(
        fs::exists("/sys/block/" + name + "/" + name + "p" + std::to_string(ranges.size() + 1)));
    auto shown = pkg::cmd::OutputRun(platform::context::Context::Background(), "partx",
                                     {"-g", "-o", "NR,START,SECTORS", loop_->path});
    ASSERT_TRUE(shown) << shown.error().Message();
    std::string want_shown;
    for (size_t k = 1; k <= ranges.size(); ++k)
      want_shown += fmt::format("{} {} {}\n", k, ranges[k - 1].StartSector,
                                ranges[k - 1].SizeSectors);
    EXPECT_EQ(Squeeze(*shown + "\n"), want_shown);

    // Format with the pinned identifiers.
    auto formatted =
        c.immutable
            ? FormatWithUsr(platform::context::Context::Background(), host_, loop_->path, c.os,
                            c.usr_fs, ids.EFIUUID, ids.BootUUID, ids.UsrUUID, ids.FilesystemUUID)
            : Format(platform::context::Context::Background(), host_, loop_->path, c.os,
                     ids.EFIUUID, ids.BootUUID, ids.UsrUUID, ids.FilesystemUUID);
    ASSERT_TRUE(formatted) << formatted.error().Message();
    const std::string p1 = PartitionPath(loop_->path, 1), p2 = PartitionPath(loop_->path, 2),
                      p3 = PartitionPath(loop_->path, 3), p4 = PartitionPath(loop_->path, 4);
    const std::string esp_id = assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID));
    const std::string boot_fs = c.os == "rhel" ? "xfs" : "ext4";
    struct Want {
      std::string device, type, uuid, label;
    };
    std::vector<Want> wants = {{p1, "vfat", esp_id, "EFI System"},
                               {p2, boot_fs, ids.BootUUID, "Boot"}};
    if (!c.immutable) wants.push_back({p3, "xfs", ids.FilesystemUUID, "Root"});
    if (c.immutable && c.usr_fs != "Erofs") wants.push_back({p3, "ext4", ids.UsrUUID, "Usr"});
    if (c.immutable) wants.push_back({p4, "ext4", ids.FilesystemUUID, "Root"});
    for (const auto& w : wants) {
      SCOPED_TRACE(w.device);
      EXPECT_EQ(Blkid(w.device, "TYPE"), w.type);
      EXPECT_EQ(Blkid(w.device, "UUID"), w.uuid);
      EXPECT_EQ(Blkid(w.device, "LABEL"), w.label);
    }
    if (c.immutable && c.usr_fs == "Erofs") {
      EXPECT_EQ(Blkid(p3, "TYPE"), "");
    }
    if (c.immutable && c.usr_fs != "Erofs") {
      auto features =
          pkg::cmd::OutputRun(platform::context::Context::Background(), "dumpe2fs", {"-h", p3});
      ASSERT_TRUE(features);
      EXPECT_EQ(features->find("has_journal"), std::string::npos);
      EXPECT_NE(
          pkg::cmd::OutputRun(platform::context::Context::Background(), "dumpe2fs", {"-h", p4})
              ->find("has_journal"),
          std::string::npos);
    }
    auto reported = GetDiskUUID(platform::context::Context::Background(), host_, p1);
    ASSERT_TRUE(reported) << reported.error().Message();
    EXPECT_EQ(*reported, esp_id);

    // The ESP without a mount: a clean FAT that takes a file.
    EXPECT_TRUE(
        pkg::cmd::RunDiscard(platform::context::Context::Background(), "fsck.fat", {"-n", p1}));
    std::ofstream("grub.cfg") << "search --fs-uuid\n";
    EXPECT_TRUE(pkg::cmd::RunDiscard(platform::context::Context::Background(), "mcopy",
                                     {"-i", p1, "grub.cfg", "::/grub.cfg"}));
    EXPECT_EQ(pkg::cmd::OutputRun(platform::context::Context::Background(), "mtype",
                                  {"-i", p1, "::/grub.cfg"})
                  .value_or(""),
              "search --fs-uuid");
    auto info =
        pkg::cmd::OutputRun(platform::context::Context::Background(), "minfo", {"-i", p1, "::"});
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("serial number: " +
                         assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID)).erase(4, 1)),
              std::string::npos);
    EXPECT_TRUE(
        pkg::cmd::RunDiscard(platform::context::Context::Background(), "fsck.fat", {"-n", p1}));

    // Mount: root and boot are mounted; the EFI mount needs a vfat driver.
    auto mounted =
        c.immutable ? MountWithUsr(host_, loop_->path, c.os) : Mount(host_, loop_->path, c.os);
    std::map<std::string, std::string> want_mounts = {{"/mount", c.immutable ? "ext4" : "xfs"},
                                                      {"/mount/boot", boot_fs}};
    if (have_vfat) {
      ASSERT_TRUE(mounted) << mounted.error().Message();
      want_mounts["/mount/boot/efi"] = "vfat";
      EXPECT_EQ(fs::is_directory("mount/usr"), c.immutable);
    } else {
      ASSERT_FALSE(mounted);
      EXPECT_EQ(mounted.error().Message(), "failed to mount efi partition: no such device");
      EXPECT_TRUE(fs::is_directory("mount/boot/efi"));
    }
    EXPECT_EQ(MountsUnder(dir_), want_mounts);
    std::ofstream("mount/boot/marker") << "boot";
    std::ofstream("mount/marker") << "root";
    EXPECT_TRUE(fs::exists("mount/boot/marker"));
    EXPECT_EQ((fs::status("mount/boot").permissions() & fs::perms::all),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);

    // Unmount: the never-mounted targets fail, the rest are gone.
    auto unmounted = UnmountWithUsr(host_, c.immutable);
    ASSERT_FALSE(unmounted);
    std::string want_error =
        "unmount mount/dev: no such file or directory\nunmount mount/sys: no such file or "
        "directory\n"
        "unmount mount/proc: no such file or directory";
    // mount/usr is made after the EFI mount, so only where that mount works.
    if (c.immutable)
      want_error += have_vfat ? "\nunmount mount/usr: invalid argument"
                              : "\nunmount mount/usr: no such file or directory";
    if (!have_vfat) want_error += "\nunmount mount/boot/efi: invalid argument";
    EXPECT_EQ(unmounted.error().Message(), want_error);
    EXPECT_TRUE(MountsUnder(dir_).empty());
    EXPECT_FALSE(fs::exists("mount/marker"));

    // The test's clean-up leaves no loop device or mount behind. The kernel lets a cleared
    // device go once its last user closes it, which may be a moment after the clear.
    CleanUp();
    auto released = host_.WaitLoopReleased("/dev/" + name, raw);
    EXPECT_TRUE(released) << released.error().Message();
    // Its partition devices went with it (unless a test running beside this one has taken the
    // device since).
    if (auto now = host_.LoopBackingFile("/dev/" + name); now && now->empty()) {
      EXPECT_FALSE(fs::exists("/sys/block/" + name + "/" + name + "p1"));
    }
    EXPECT_TRUE(MountsUnder(dir_).empty());
    // The table written through the device is in the raw disk file.
    auto verified =
        pkg::cmd::OutputRun(platform::context::Context::Background(), "sgdisk", {"-v", raw});
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_NE(verified->find("No problems found."), std::string::npos) << *verified;
    fs::remove_all(dir_ / "mount");
    fs::remove(raw);
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

TEST_F(SystemTest, FreeLoopDeviceIsReallyFree) {
  // A test running beside this one may bind the device between the search and the look here:
  // it is free at least once in a few tries.
  bool seen_free = false;
  for (int attempt = 0; attempt < 16 && !seen_free; ++attempt) {
    auto dev = NextFreeLoopDevice(host_);
    ASSERT_TRUE(dev) << dev.error().Message();
    auto status = host_.LoopGetStatus(dev->fd);
    seen_free = !status && ErrnoIs(status.error(), ENXIO);
    host_.Close(dev->fd);
  }
  EXPECT_TRUE(seen_free);
  auto tried = TryLoopControl(host_);
  if (tried) {
    host_.Close(tried->fd);
  } else {
    const std::string text = tried.error().Message();
    EXPECT_TRUE(text.starts_with("open /dev/loop-control") || text.ends_with(" is already in use")) << text;
  }
}

// Disks get reproducible identifiers, so two bakes on one host (or the tests of one run) mount
// xfs file systems of the same UUID at the same time; the kernel refuses the second unless told
// the duplicate is expected.
TEST_F(SystemTest, TwoXfsOfOneUuidMountSideBySide) {
  std::vector<LoopDevice> loops;
  std::vector<int> files;
  std::vector<std::string> mounted;
  for (int i = 0; i < 2; ++i) {
    const std::string img = "xfs" + std::to_string(i) + ".img";
    { std::ofstream(img).close(); }
    fs::resize_file(img, 320ull << 20);
    ASSERT_TRUE(
        pkg::cmd::RunDiscard(platform::context::Context::Background(), "mkfs.xfs",
                             {"-q", "-f", "-m", "uuid=3b1c5e2a-6f0d-4a8e-9c1b-2d7e4f5a6b7c", img}));
    files.push_back(open(img.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(files.back(), 0);
    auto dev = AttachToFreeLoopDevice(host_, files.back());
    ASSERT_TRUE(dev) << dev.error().Message();
    loops.push_back(*dev);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string dir = "m" + std::to_string(i);
    fs::create_directories(dir);
    auto st = host_.Mount(loops[i].path, dir, "xfs", MS_NOATIME);
    EXPECT_TRUE(st) << dir << ": " << st.error().Message();
    if (st) mounted.push_back(dir);
  }
  for (const auto& m : mounted) EXPECT_TRUE(host_.Unmount(m, 0));
  for (const auto& l : loops) {
    (void)host_.LoopClrFd(l.fd);
    host_.Close(l.fd);
  }
  for (int fd : files) close(fd);
}


// Binds file to a free loop device with BindWithAutoclear, taking the next free one when a
// test running beside this one took the number first. Returns the device's descriptor and path.
std::optional<std::pair<int, std::string>> BindFree(int file, bool one_call) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return std::nullopt;
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    close(control);
    if (number < 0) return std::nullopt;
    std::string path = fmt::format("/dev/loop{}", number);
    const int loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) continue;
    auto st = BindWithAutoclear(loop, file, one_call);
    if (st) return std::make_pair(loop, std::move(path));
    close(loop);
    if (!ErrnoIs(st.error(), EBUSY)) {
      ADD_FAILURE() << path << ": " << st.error().Message();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Both ways of binding (the one call, and the two calls older kernels need) leave the device
// marked for release: closing it lets it go.
TEST_F(SystemTest, BothBindingsMarkTheDeviceForRelease) {
  for (const bool one_call : {true, false}) {
    SCOPED_TRACE(one_call ? "one call" : "two calls");
    { std::ofstream("bind.img").close(); }
    fs::resize_file("bind.img", 1 << 20);
    const int file = open("bind.img", O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto bound = BindFree(file, one_call);
    close(file);
    ASSERT_TRUE(bound);
    const auto& [loop, path] = *bound;
    auto backing = host_.LoopBackingFile(path);
    ASSERT_TRUE(backing) << backing.error().Message();
    EXPECT_EQ(*backing, (dir_ / "bind.img").string());
    loop_info64 info{};
    EXPECT_EQ(ioctl(loop, LOOP_GET_STATUS64, &info), 0);
    EXPECT_TRUE(info.lo_flags & LO_FLAGS_AUTOCLEAR);
    close(loop);
    auto released = host_.WaitLoopReleased(path, *backing);
    EXPECT_TRUE(released) << released.error().Message();
  }
}

// Another run on the host may take a loop device the moment it is let go: that is a release,
// not this run's file still bound.
TEST_F(SystemTest, ADeviceTakenAgainByAnotherFileCountsAsLetGo) {
  for (const char* name : {"ours.img", "theirs.img"}) {
    { std::ofstream(name).close(); }
    fs::resize_file(name, 1 << 20);
  }
  const int ours = open("ours.img", O_RDWR | O_CLOEXEC);
  const int theirs = open("theirs.img", O_RDWR | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  ASSERT_GE(theirs, 0);
  auto dev = AttachToFreeLoopDevice(host_, ours);
  close(ours);
  ASSERT_TRUE(dev) << dev.error().Message();
  auto backing = host_.LoopBackingFile(dev->path);
  ASSERT_TRUE(backing) << backing.error().Message();
  ASSERT_EQ(*backing, (dir_ / "ours.img").string());
  ASSERT_TRUE(host_.LoopClrFd(dev->fd));
  host_.Close(dev->fd);
  // The other run binds its file to the same device once the kernel has let go of ours.
  int taken = -1;
  for (int i = 0; i < 200 && taken < 0; ++i) {
    const int loop = open(dev->path.c_str(), O_RDWR | O_CLOEXEC);
    if (loop >= 0 && BindWithAutoclear(loop, theirs)) {
      taken = loop;
    } else {
      if (loop >= 0) close(loop);
      usleep(10 * 1000);
    }
  }
  close(theirs);
  if (taken < 0) GTEST_SKIP() << dev->path << " went to a test running beside this one";
  auto released = host_.WaitLoopReleased(dev->path, *backing);
  EXPECT_TRUE(released) << released.error().Message();
  auto now = host_.LoopBackingFile(dev->path);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (dir_ / "theirs.img").string());
  close(taken);
  released = host_.WaitLoopReleased(dev->path, *now);
  EXPECT_TRUE(released) << released.error().Message();
}

// The disk file moved while bound (a user tidying the output directory mid-run) changes the
// kernel's name of it: the device is still this run's, not let go.
TEST_F(SystemTest, ADiskFileMovedWhileBoundIsStillBound) {
  { std::ofstream("moved.img").close(); }
  fs::resize_file("moved.img", 1 << 20);
  const int file = open("moved.img", O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  auto dev = AttachToFreeLoopDevice(host_, file);
  close(file);
  ASSERT_TRUE(dev) << dev.error().Message();
  auto backing = host_.LoopBackingFile(dev->path);
  ASSERT_TRUE(backing) << backing.error().Message();
  fs::rename("moved.img", "elsewhere.img");
  // Held open here, the device keeps the file.
  auto released = host_.WaitLoopReleased(dev->path, *backing);
  EXPECT_FALSE(released) << dev->path << " counted as let go while still bound";
  host_.Close(dev->fd);
  released = host_.WaitLoopReleased(dev->path, (dir_ / "elsewhere.img").string());
  EXPECT_TRUE(released) << released.error().Message();
}

// A test that runs long in a mount namespace of its own, made while this one has a disk
// mounted, must not hold that disk: its device is let go once this test unmounts it.
TEST_F(SystemTest, ANamespaceMadeMeanwhileLetsTheDiskGo) {
  { std::ofstream("held.img").close(); }
  fs::resize_file("held.img", 64ull << 20);
  ASSERT_TRUE(pkg::cmd::RunDiscard(platform::context::Context::Background(), "mkfs.ext4",
                                   {"-q", "-F", "held.img"}));
  const int file = open("held.img", O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  auto dev = AttachToFreeLoopDevice(host_, file);
  close(file);
  ASSERT_TRUE(dev) << dev.error().Message();
  auto backing = host_.LoopBackingFile(dev->path);
  ASSERT_TRUE(backing);
  fs::create_directories("m");
  ASSERT_TRUE(host_.Mount(dev->path, "m", "ext4", MS_NOATIME));
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(dev->fd);
    const char answer = platform::testing::EnterPrivateMountNamespace() ? '1' : '0';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  EXPECT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, '1');
  EXPECT_TRUE(host_.Unmount("m", MNT_DETACH));
  EXPECT_TRUE(host_.LoopClrFd(dev->fd));
  host_.Close(dev->fd);
  auto released = host_.WaitLoopReleased(dev->path, *backing);
  EXPECT_TRUE(released) << released.error().Message();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!released) {
    EXPECT_TRUE(host_.WaitLoopReleased(dev->path, *backing));
  }
}

// A run killed while it holds a loop device (bare, or with a file system of it mounted in the
// run's own mount namespace) must not leave the device bound: the kernel releases it once the
// last user is gone.
TEST_F(SystemTest, AKilledRunLeavesNoLoopDeviceBound) {
  for (const bool mounted : {false, true}) {
    SCOPED_TRACE(mounted ? "mounted" : "attached");
    const std::string img = mounted ? "killed-mounted.img" : "killed.img";
    { std::ofstream(img).close(); }
    fs::resize_file(img, 64ull << 20);
    if (mounted) {
      ASSERT_TRUE(pkg::cmd::RunDiscard(platform::context::Context::Background(), "mkfs.ext4",
                                       {"-q", "-F", img}));
    }
    fs::create_directories("m");
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      if (mounted && !platform::testing::EnterPrivateMountNamespace())
        _exit(2);
      const int file = open(img.c_str(), O_RDWR | O_CLOEXEC);
      auto dev = AttachToFreeLoopDevice(host_, file);
      if (!dev) _exit(3);
      if (mounted && !host_.Mount(dev->path, "m", "ext4", MS_NOATIME)) _exit(4);
      const std::string line = dev->path + "\n";
      (void)!write(report[1], line.data(), line.size());
      raise(SIGKILL);
      _exit(5);
    }
    close(report[1]);
    std::string path;
    char buf[64];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    ASSERT_FALSE(path.empty());
    path.pop_back();
    auto released = host_.WaitLoopReleased(path, (dir_ / img).string());
    EXPECT_TRUE(released) << released.error().Message();
    if (!released)
      (void)pkg::cmd::RunDiscard(platform::context::Context::Background(), "losetup", {"-d", path});
  }
}

}  // namespace
}  // namespace internal::disk::loopdevice

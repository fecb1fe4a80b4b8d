/*
 * Runs a loop-device disk assembler against a recording host and checks two filesystem helpers,
 * EmptyDir and CreateUsrmergeSymlinks, on real temporary trees. The fixture first moves the
 * process into a temporary directory, because the assembler works on relative paths such as mount
 * and cache/raw-disk.img. A scripted bake fills mount, the fake host answers from its tables and
 * logs its calls, and the tests compare that log, the error text and the assembler's String() with
 * exact strings. The table-driven tests wipe mount and cache before each case, since both
 * directories outlive the assembler that used them.
 */
#include "internal/disk/loopdevice/assembler.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/disk/assembly/fat.h"
#include "internal/disk/gpt/gpt.h"
#include "internal/disk/loopdevice/fake_host.h"
#include "internal/disk/loopdevice/loop.h"
#include "internal/disk/testing/standin.h"
#include "pkg/cmd/cmd.h"
#include "pkg/types/variants.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::disk::loopdevice {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace types = pkg::types;
using disk::testing::BakeScript;
using disk::testing::StandInFactory;

using disk::testing::kMiB;
using disk::testing::ReadText;
using disk::testing::Request;
using disk::testing::kRawDisk;

// Matches a whole log line, not a part of one, so an expected call must spell out its arguments
// and even a trailing space.
bool Contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// A bake's working directory on a recording host: nothing reaches the kernel, the stand-in bake
// writes its tree into the plain directory "mount".
class AssemblerTest : public ::testing::Test {
 protected:
  // The working directory must change before cache is created, because that path is relative and
  // would otherwise land wherever the test was started.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(cwd_.emplace(dir_.path()).ok());
    fs::create_directories("cache");
    // Answers the blkid query the way the program prints it, with a newline at the end. The
    // assembler has to trim it, as StandardLayouts expects the bare 1A2B-3C4D.
    host().combined_output = "1A2B-3C4D\n";
    script_->bake = [](const bakery::BakeOpts& o) { return disk::testing::UnpackIntoMount(o); };
  }
  void TearDown() override { cwd_.reset(); }

  // Builds an assembler around the current fake host and the shared script. The assembler calls
  // the very object owned_ points to, so a test that replaces owned_ must do it before Make and
  // while no earlier assembler is still in use. Changing script_->bake after Make does take
  // effect, because the factory shares the script.
  std::unique_ptr<Assembler> Make(const types::AnyBakeSpecs& spec, bakery::BakeOpts opts = {}) {
    return std::make_unique<Assembler>(
        spec, std::move(opts), std::make_shared<StandInFactory>(script_), *owned_,
        [this](const platform::context::Context&, const std::string& os, const std::string& loop,
               pkg::grub::InstallConfig c) {
          // Takes the place of the boot loader installation: it keeps the arguments for later
          // checks and reports success, so nothing is written to a device.
          installs_.push_back(os + " " + loop);
          config_ = c;
          return errors::Status{};
        });
  }
  // The result of NewSpecs is dereferenced without a test, so variant must be one that it knows.
  static std::unique_ptr<types::AnyBakeSpecs> Specs(const char* variant) { return std::move(*types::NewSpecs(variant)); }

  platform::testing::TempDir dir_{"loopassembler"};
// Optional so that SetUp can create it once dir_ exists and TearDown can end it before dir_ is
// destroyed.
std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
  // Held by pointer so that a table test can swap in a new host, which clears the log, the failure
  // tables and the descriptor numbers in one step.
  std::unique_ptr<FakeHost> owned_ = std::make_unique<FakeHost>();
  FakeHost& host() { return *owned_; }
  std::shared_ptr<BakeScript> script_ = std::make_shared<BakeScript>();
  // Grows over all cases of a test, so a check for the latest installation reads back(). config_
  // holds just the last configuration.
  std::vector<std::string> installs_;
  pkg::grub::InstallConfig config_;
  platform::testing::CapturedLog log_;
  // Never cancelled. The clean-up calls use it even where the assembly ran under a context that
  // was cancelled.
  const assembly::AnyDiskAssemble::Context ctx_ = platform::context::Context::Background();
};

// Takes two variants through a full assembly and clean-up. They differ in the boot filesystem and
// in whether the image ends up with a resolv.conf link.
TEST_F(AssemblerTest, StandardLayouts) {
  struct Case {
    const char* variant;
    std::string os, boot_fs;
    bool resolver_link;
  };
  const std::vector<Case> cases = {{types::VariantUbuntu2204, "ubuntu", "Ext4", true},
                                   {types::VariantRHEL9, "rhel", "Xfs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    fs::remove_all("mount");
    fs::remove_all("cache");
    fs::create_directories("cache");
    host().calls.clear();
    auto spec = Specs(c.variant);
    auto a = Make(*spec);
    EXPECT_EQ(a->String(), "LoopDeviceAssembler{idle}");
    // The requested 20480 MiB are 21474836480 bytes, which equals the fake host's device_bytes of
    // 41943040 * 512, so the partition layout is computed for a device as large as the image.
    auto res = a->AssembleDisk(ctx_, Request(c.os, "standard", 20480 * kMiB, {"console=ttyS0"}));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)->GetChecksum(), "");
    EXPECT_EQ((*res)->GetStatus(), "pass");
    EXPECT_EQ((*res)->GetVMDKPath(), kRawDisk);
    EXPECT_EQ(a->String(), "LoopDeviceAssembler{loop: /dev/loop0, mounted: true}");
    // file_size gives the logical length, so a sparse image passes without 20 GiB being written.
    EXPECT_EQ(fs::file_size(kRawDisk), static_cast<uintmax_t>(20480 * kMiB));
    // The line ends in a space because the raw disk's descriptor was not opened through the fake
    // host, which therefore has no path to print for it.
    EXPECT_TRUE(Contains(host().calls, "LOOP_SET_FD /dev/loop0 ")) << fmt::format("{}", fmt::join(host().calls, "\n"));
    // Reads as source, target, type and flags. The fake host adds noatime just when the flags
    // equal MS_NOATIME, so one more flag would make this check fail.
    EXPECT_TRUE(Contains(host().calls, "mount /dev/loop0p3 mount xfs noatime"));
    EXPECT_TRUE(Contains(host().calls, "output blkid -s UUID -o value /dev/loop0p1"));
    EXPECT_EQ(installs_.back(), c.os + " /dev/loop0");
    EXPECT_EQ(config_.EFIUUID, "1A2B-3C4D");
    EXPECT_EQ(config_.RootFilesystem, "Xfs");
    EXPECT_EQ(config_.BootFilesystem, c.boot_fs);
    EXPECT_EQ(config_.UsrFilesystem, "Ext4");
    EXPECT_FALSE(config_.Immutable);
    EXPECT_EQ(config_.KernelParameters, std::vector<std::string>{"console=ttyS0"});
    // is_symlink looks at the link itself and gives false for a path that does not exist, so this
    // holds whether or not the link's target is there.
    EXPECT_EQ(fs::is_symlink("mount/etc/resolv.conf"), c.resolver_link);
    EXPECT_TRUE(fs::is_directory("mount/usr/bin"));  // no /usr work on the standard layout

    // Emptied so that the exact comparison below sees the clean-up's calls alone.
    host().calls.clear();
    ASSERT_TRUE(a->Cleanup(ctx_));
    // The order matters: nested mounts come off before the ones that hold them, with mount last,
    // and the partitions are dropped before the file is detached from the loop device. The backing
    // file in the last line comes from LoopBackingFile, which answers without logging a call.
    EXPECT_EQ(host().calls, (std::vector<std::string>{
                               "unmount mount/dev detach", "unmount mount/sys detach", "unmount mount/proc detach",
                               "unmount mount/boot/efi detach", "unmount mount/boot detach", "unmount mount detach",
                               "quiet partx -d /dev/loop0", "LOOP_CLR_FD /dev/loop0", "close /dev/loop0",
                               "wait released /dev/loop0 from backing of /dev/loop0"}));
    EXPECT_EQ(a->String(), "LoopDeviceAssembler{idle}");
  }
}

TEST_F(AssemblerTest, RefusalsAndTheInUseFlag) {
  auto spec = Specs(types::VariantUbuntu2204);
  auto a = Make(*spec);
  // A clean-up with nothing assembled succeeds and does not touch the host.
  EXPECT_TRUE(a->Cleanup(ctx_));
  EXPECT_TRUE(host().calls.empty());
  EXPECT_TRUE(a->ValidateSpecs());
  // Layout names are case-sensitive: "Standard" is refused, while "standard" is accepted by the
  // assemblies below.
  auto sup = a->Supports(Request("ubuntu", "Standard", 20480 * kMiB));
  ASSERT_FALSE(sup);
  EXPECT_EQ(sup.error().Message(), "loopdevice: unsupported partition layout \"Standard\"");
  EXPECT_TRUE(a->Supports(Request("ubuntu", "immutable", 20480 * kMiB)));

  // A raw disk path already taken fails before any loop device.
  std::ofstream(kRawDisk) << "old";
  auto res = a->AssembleDisk(ctx_, Request("ubuntu", "standard", 20480 * kMiB));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "loopdevice/assemble: create raw disk at cache/raw-disk.img: open cache/raw-disk.img: file exists");
  // The search for leftover mounts is the one host call made before the raw disk is created, so no
  // loop device has to be released here.
  EXPECT_EQ(host().calls, std::vector<std::string>{"mounts below mount"});
  EXPECT_EQ(a->String(), "LoopDeviceAssembler{idle}");
  // No Cleanup is needed at this point. A failure this early leaves the assembler free, and the
  // next AssembleDisk gets as far as the bake. Only the old file has to go, or that call would
  // stop at the same error.
  fs::remove(kRawDisk);

  // A second assembly before the clean-up, even of a failed one, is refused at once.
  script_->bake = [](const bakery::BakeOpts&) { return errors::Status(errors::Fail(errors::New("solve failed"))); };
  res = a->AssembleDisk(ctx_, Request("ubuntu", "standard", 20480 * kMiB));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "loopdevice/assemble: bake: solve failed");
  // Emptied so that the check below can show that the refused call never reached the baker.
  script_->calls.clear();
  auto again = a->AssembleDisk(ctx_, Request("ubuntu", "standard", 20480 * kMiB));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "loopdevice/assemble: loopdevice: assembler already in use; call Cleanup first");
  // The sentinel must stay recognisable through the "loopdevice/assemble" prefix, so that callers
  // can test for it without comparing text.
  EXPECT_TRUE(errors::Is(again.error(), ErrAssemblerInUse));
  EXPECT_TRUE(script_->calls.empty());
  ASSERT_TRUE(a->Cleanup(ctx_));
  // A raw disk left by the failed run would make the next assembly fail with "file exists".
  // fs::remove accepts an absent file, so this works either way.
  fs::remove(kRawDisk);
  script_->bake = [](const bakery::BakeOpts& o) { return disk::testing::UnpackIntoMount(o); };
  auto accepted = a->AssembleDisk(ctx_, Request("ubuntu", "standard", 20480 * kMiB));
  EXPECT_TRUE(accepted) << accepted.error().Message();
  EXPECT_TRUE(a->Cleanup(ctx_));
}

// A step-failure setup whose bake runs prepare in the working directory, then writes the image tree.
std::function<void(FakeHost&, BakeScript&)> BakeAfter(std::function<void()> prepare) {
  // Both lambdas hold their own copy of prepare, because the bake runs after this function has
  // returned.
  return [prepare](FakeHost&, BakeScript& s) {
    s.bake = [prepare](const bakery::BakeOpts&) {
      prepare();
      return disk::testing::WriteTree("mount");
    };
  };
}

TEST_F(AssemblerTest, StepFailures) {
  // Declared outside the table so that the cases can capture it by reference. The loop below puts
  // the current case's cancel function in it.
  platform::context::CancelFunc cancel;
  struct Case {
    std::string name;
    std::function<void(FakeHost&, BakeScript&)> setup;
    std::string variant, layout;
    bool erofs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"create baker", [](FakeHost&, BakeScript& s) { s.fail_create = "no baker"; },
       types::VariantUbuntu2204, "standard", false, "loopdevice/assemble: create baker: no baker"},
      {"validate", [](FakeHost&, BakeScript& s) { s.fail_validate = "bad"; },
       types::VariantUbuntu2204, "standard", false,
       "loopdevice/assemble: invalid configuration: bad"},
      {"no loop device",
       [](FakeHost& h, BakeScript&) {
         h.open_errno["/dev/loop-control"] = ENOENT;
         // The control device and all 256 nodes fail to open, so neither asking the kernel for a
         // free device nor trying the nodes one by one can succeed.
         for (int i = 0; i < 256; ++i) h.open_errno[fmt::format("/dev/loop{}", i)] = ENOENT;
       },
       types::VariantUbuntu2204, "standard", false,
       "loopdevice/assemble: find loop device: loopdevice: no free loop device found in "
       "/dev/loop0..255"},
      {"attach", [](FakeHost& h, BakeScript&) { h.set_fd_errno = EBUSY; }, types::VariantUbuntu2204,
       "standard", false,
       "loopdevice/assemble: attach loop device /dev/loop0: device or resource busy"},
      {"erofs image missing", BakeAfter([] {}), types::VariantLumora5Immutable, "immutable", true,
       "loopdevice/assemble: separate usr: open prebuilt erofs image usr-erofs/usr.erofs (expected "
       "to be built by "
       "SysPrep): open usr-erofs/usr.erofs: no such file or directory"},
      {"erofs image is a FIFO", BakeAfter([] {
         // usr-erofs is not wiped between cases. This one relies on the path being free, which the
         // check at the end of the loop ensures for the case before it.
         fs::create_directories("usr-erofs");
         ::mkfifo("usr-erofs/usr.erofs", 0600);
       }),
       types::VariantLumora5Immutable, "immutable", true,
       "loopdevice/assemble: separate usr: open prebuilt erofs image usr-erofs/usr.erofs (expected "
       "to be built by "
       "SysPrep): not a regular file"},
      {"erofs image is a link", BakeAfter([] {
         fs::create_directories("usr-erofs");
         // "Too many levels of symbolic links" is what an open with O_NOFOLLOW reports for a link,
         // so the link is refused and its target is not read. create_symlink throws if the name
         // exists, so the FIFO of the previous case must be gone by now.
         fs::create_symlink("/etc/passwd", "usr-erofs/usr.erofs");
       }),
       types::VariantLumora5Immutable, "immutable", true,
       "loopdevice/assemble: separate usr: open prebuilt erofs image usr-erofs/usr.erofs (expected "
       "to be built by "
       "SysPrep): open usr-erofs/usr.erofs: too many levels of symbolic links"},
      {"mounts left by a killed run",
       [](FakeHost& h, BakeScript&) {
         // A non-empty answer stops the assembly, since mounting over an old run's tree would mix
         // the two.
         h.mounted_below = {"mount", "mount/boot"};
       },
       types::VariantUbuntu2204, "standard", false,
       "loopdevice/assemble: mount: mount is already mounted, left by an interrupted run; unmount "
       "everything below "
       "mount and detach its loop device first"},
      {"usr is a link out of the image",
       [](FakeHost&, BakeScript& s) {
         // If the link were followed, work on the image's /usr would be done on the root directory
         // of the machine running the test.
         s.bake = [](const bakery::BakeOpts&) {
           fs::create_directories("mount");
           fs::create_symlink("/", "mount/usr");
           return errors::Status{};
         };
       },
       types::VariantLumora5Immutable, "immutable", false,
       "loopdevice/assemble: separate usr: mount/usr is not a directory"},
      // The assembly's context reaches every program it runs.
      {"cancelled before the partitioning", [&](FakeHost&, BakeScript&) { cancel(); },
       types::VariantUbuntu2204, "standard", false,
       "loopdevice/assemble: partition: error running command: context canceled"},
      {"cancelled during the bake",
       [&](FakeHost&, BakeScript& s) {
         s.bake = [&](const bakery::BakeOpts& o) {
           // The bake itself still succeeds, so the error has to come from the next program,
           // blkid. This also shows that partitioning and formatting are over before the bake
           // starts.
           cancel();
           return disk::testing::UnpackIntoMount(o);
         };
       },
       types::VariantUbuntu2204, "standard", false,
       "loopdevice/assemble: efi uuid: error running blkid command: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel_it] = platform::context::Context::Background().WithCancel();
    // Must come before c.setup, because one case cancels right there. Each case gets its own
    // context, as a cancelled one cannot be revived.
    cancel = cancel_it;
    fs::remove_all("mount");
    fs::remove_all("cache");
    fs::create_directories("cache");
    owned_ = std::make_unique<FakeHost>();
    host().combined_output = "1A2B-3C4D\n";
    *script_ = {};
    // The default bake is set before c.setup, so that a case can replace it.
    script_->bake = [](const bakery::BakeOpts& o) { return disk::testing::UnpackIntoMount(o); };
    c.setup(host(), *script_);
    auto spec = Specs(c.variant.c_str());
    bakery::BakeOpts opts;
    opts.UsrFilesystemErofs = c.erofs;
    auto a = Make(*spec, opts);
    auto res =
        a->AssembleDisk(ctx, Request(c.variant == types::VariantUbuntu2204 ? "ubuntu" : "lumora",
                                     c.layout, 20480 * kMiB));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.error);
    // Runs under ctx_ and not ctx: the clean-up runs partx, which the fake host refuses under a
    // cancelled context.
    EXPECT_TRUE(a->Cleanup(ctx_)) << "clean-up after " << c.name;
    EXPECT_TRUE(host().open_fds.empty()) << "a device stays open";
    if (c.erofs) {
      // symlink_status examines the path itself, so a link that stayed behind counts whatever it
      // points to.
      EXPECT_FALSE(fs::exists(fs::symlink_status("usr-erofs/usr.erofs"))) << "the image path stays";
    }
  }
}

// The clean-up fails when anything stays: a data partition mounted, a loop device bound. Mount
// points that were never mounted are no failure, also after a mount step that stopped part-way.
TEST_F(AssemblerTest, CleanupFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> setup;
    std::string assemble_error;  // empty: the assembly succeeds
    std::string cleanup_error;   // empty: the clean-up succeeds
    std::vector<std::string> unmounts;
  };
  // The same full list is expected wherever the mount step was reached, so one failed unmount must
  // not keep the others from being tried.
  const std::vector<std::string> all = {"mount/dev", "mount/sys", "mount/proc", "mount/boot/efi", "mount/boot", "mount"};
  const std::vector<Case> cases = {
      {"never-mounted bind mounts", [](FakeHost& h) { h.unmount_fails = {"mount/dev", "mount/sys", "mount/proc"}; }, "",
       "", all},
      {"root stays mounted", [](FakeHost& h) { h.unmount_fails = {"mount"}; }, "",
       "loopdevice/cleanup: unmount: unmount mount: invalid argument", all},
      {"bind mount busy", [](FakeHost& h) { h.unmount_busy = {"mount/sys"}; }, "",
       "loopdevice/cleanup: unmount: unmount mount/sys: device or resource busy", all},
      {"mount step stopped at boot",
       [](FakeHost& h) {
         // Root is mounted before boot, so mount is the one target really mounted here. The next
         // line makes the other five answer EINVAL, which the clean-up must take as nothing to do.
         h.mount_fails = {"mount/boot"};
         h.unmount_fails = {"mount/dev", "mount/sys", "mount/proc", "mount/boot/efi", "mount/boot"};
       },
       "loopdevice/assemble: mount: failed to mount boot partition: no such device", "", all},
      {"loop device kept bound", [](FakeHost& h) { h.still_bound = {"/dev/loop0"}; }, "",
       "loopdevice/cleanup: /dev/loop0 is still bound", all},
      {"LOOP_CLR_FD fails", [](FakeHost& h) { h.clr_fd_errno = EBUSY; }, "",
       "loopdevice/cleanup: LOOP_CLR_FD on /dev/loop0: device or resource busy", all},
      {"format fails before any mount",
       [](FakeHost& h) {
         // Every program the fake host runs passes through this hook, so it singles out mkfs.vfat
         // and lets the rest succeed, including the clean-up's partx.
         h.run = [](const std::string& program, const std::vector<std::string>&) {
           if (program == "mkfs.vfat") return errors::Status(errors::Fail(errors::New("exit status 1")));
           return errors::Status{};
         };
       },
       "loopdevice/assemble: format: error running command: exit status 1", "", {}},
  };
  auto spec = Specs(types::VariantUbuntu2204);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("mount");
    fs::remove_all("cache");
    fs::create_directories("cache");
    owned_ = std::make_unique<FakeHost>();
    host().combined_output = "1A2B-3C4D\n";
    c.setup(host());
    auto a = Make(*spec);
    auto res = a->AssembleDisk(ctx_, Request("ubuntu", "standard", 20480 * kMiB));
    EXPECT_EQ(res ? "" : res.error().Message(), c.assemble_error);
    // Drops the assembly's calls, so that the unmounts collected below are the clean-up's.
    host().calls.clear();
    auto st = a->Cleanup(ctx_);
    EXPECT_EQ(st ? "" : st.error().Message(), c.cleanup_error);
    std::vector<std::string> unmounts;
    // Cuts the target out of lines such as "unmount mount/dev detach": 24 characters less 8 for
    // "unmount " and 7 for " detach" leave the 9 of "mount/dev". An unmount without the detach
    // flag would lose the end of its name and fail the comparison.
    for (const auto& call : host().calls)
      if (call.starts_with("unmount ")) unmounts.push_back(call.substr(8, call.size() - 8 - 7));
    EXPECT_EQ(unmounts, c.unmounts);
    // The descriptor is closed even where LOOP_CLR_FD failed or the device stayed bound, and the
    // assembler goes back to idle in those cases too.
    EXPECT_TRUE(Contains(host().calls, "close /dev/loop0"));
    EXPECT_EQ(a->String(), "LoopDeviceAssembler{idle}");
    if (!c.cleanup_error.empty()) {
      EXPECT_NE(log_.str().find("level=ERROR"), std::string::npos);
    }
  }
}

TEST(ZeroingTest, EmptyDirZeroesEveryFileBeforeRemovingIt) {
  platform::testing::TempDir dir("zeroing");
  const fs::path root = dir.path();
  fs::create_directories(root / "usr/share/deep");
  // 4u << 20 is 4194304, so the file has 8388613 bytes. The odd length leaves a tail of 5 bytes
  // that zeroing in even-sized blocks would miss if it rounded down.
  std::ofstream(root / "usr/share/deep/a") << std::string((4u << 20) * 2 + 5, 'x');
  std::ofstream(root / "usr/share/empty");
  std::ofstream(root / "outside") << "keep";
  // Has to be removed as a link: zeroing through it would destroy "keep" outside the tree.
  fs::create_symlink(root / "outside", root / "usr/share/link");
  // A plain open of a FIFO for writing waits for a reader, and none comes here, so the zeroing
  // must not open it that way.
  ASSERT_EQ(::mkfifo((root / "usr/share/fifo").c_str(), 0600), 0);
  // What the zeroing writes is seen through a descriptor that outlives the file's name.
  const int witness = ::open((root / "usr/share/deep/a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);
  // A file with another name outside the tree (the image's /etc, say) keeps its content: the
  // removal frees none of its blocks.
  std::ofstream(root / "usr/share/shared") << "shared";
  fs::create_hard_link(root / "usr/share/shared", root / "etc-name");
  // A file whose every name is in the tree (one program under several names) loses its blocks
  // with them: its content is zeroed like any other.
  std::ofstream(root / "usr/share/deep/tool") << "program";
  // This file and usr/share/shared both have a link count of 2, so the count alone cannot tell
  // them apart. What differs is how many of the names lie inside the tree: two here, one there.
  fs::create_hard_link(root / "usr/share/deep/tool", root / "usr/share/tool-alias");
  const int alias_witness = ::open((root / "usr/share/deep/tool").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(alias_witness, 0);

  ASSERT_TRUE(EmptyDir((root / "usr").string()));
  EXPECT_TRUE(fs::is_directory(root / "usr"));
  // An iterator equal to the end iterator means the directory is empty. The directory itself has
  // to stay.
  EXPECT_EQ(fs::directory_iterator(root / "usr"), fs::directory_iterator());
  // Filled with 'y', which is neither the old content nor zero, so bytes that pread did not
  // deliver would show.
  std::string seen((4u << 20) * 2 + 5, 'y');
  // A full-length read also shows that the file was overwritten and not truncated, since a
  // truncated file would return fewer bytes.
  EXPECT_EQ(::pread(witness, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  ::close(witness);
  EXPECT_EQ(seen, std::string((4u << 20) * 2 + 5, '\0'));
  std::string alias_seen(7, 'y');
  EXPECT_EQ(::pread(alias_witness, alias_seen.data(), alias_seen.size(), 0), 7);
  ::close(alias_witness);
  EXPECT_EQ(alias_seen, std::string(7, '\0'));
  EXPECT_EQ(ReadText((root / "outside").string()), "keep");
  EXPECT_EQ(ReadText((root / "etc-name").string()), "shared");

  // A link where the directory should be is refused, not followed.
  fs::create_directories(root / "target");
  std::ofstream(root / "target/file") << "data";
  // The target holds a file, so a call that followed the link would leave visible damage.
  fs::create_directory_symlink(root / "target", root / "linked");
  auto st = EmptyDir((root / "linked").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "readdir " + (root / "linked").string() + ": not a directory");
  EXPECT_EQ(ReadText((root / "target/file").string()), "data");
}

TEST(UsrmergeTest, ExistingPathsStay) {
  platform::testing::TempDir dir("usrmerge");
  const fs::path root = dir.path();
  // A real directory takes the place of one of the four links, and the call must succeed without
  // replacing it.
  fs::create_directories(root / "bin");
  ASSERT_TRUE(CreateUsrmergeSymlinks(root.string()));
  // is_directory follows links, so the second test is needed to rule out a link to a directory.
  EXPECT_TRUE(fs::is_directory(root / "bin") && !fs::is_symlink(root / "bin"));
  // The targets are relative, such as usr/lib, so they resolve inside the image wherever it is
  // mounted.
  for (const char* name : {"lib", "lib64", "sbin"}) EXPECT_EQ(fs::read_symlink(root / name), fs::path("usr") / name);
  // The second run finds the directory and its own three links in place and must accept them.
  ASSERT_TRUE(CreateUsrmergeSymlinks(root.string()));
  // Only an existing path is tolerated. With the root absent, the first link, bin, already fails
  // and its error is returned.
  auto st = CreateUsrmergeSymlinks((root / "missing").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "symlink " + (root / "missing/bin").string() + " -> usr/bin: no such file or directory");
}

}  // namespace
}  // namespace internal::disk::loopdevice

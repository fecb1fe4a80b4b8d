/*
 * Exercises Install as root against a small busybox tree in which the boot tools are scripts that
 * log how they were called. SetUp builds the tree and enters its parent directory, the test runs
 * Install there and then compares the log, the files written and the error text with what is
 * expected. TearDown detaches what is still mounted on proc, sys and dev. A test that calls
 * Install repeatedly must detach those mounts itself between runs.
 */
#include "pkg/grub/install.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/grub/identity.h"
#include "platform/testing/testing.h"

namespace pkg::grub {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// A missing file reads as an empty string, which CancelledContextStopsTheToolsInsideTheRoot relies
// on when no tool has created the log.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
// and opens it again. Empty text still gives '' so that the shell sees a word.
TEST(ShellSingleQuoteTest, Quotes) {
  EXPECT_EQ(ShellSingleQuote("console=ttyS0"), "'console=ttyS0'");
  EXPECT_EQ(ShellSingleQuote("a'b"), "'a'\\''b'");
  EXPECT_EQ(ShellSingleQuote(""), "''");
  EXPECT_EQ(ShellSingleQuote("''"), "''\\'''\\'''");
}

// A busybox tree whose boot tools record their argument vectors in /calls, one line each, the
// arguments separated by "|"; the working directory of the test holds it as "mount".
class InstallTest : public ::testing::Test {
 protected:
  // Skipping returns from here, yet gtest still calls TearDown, which therefore has to cope with
  // an unset cwd_ and a tree that was never built.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount, chroot)";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(cwd_.emplace(dir_.path()).ok());
    fs::create_directories(tree_ / "bin");
    // No loader or shared libraries are copied along, so the host's busybox has to be statically
    // linked to run inside the tree.
    fs::copy_file("/bin/busybox", tree_ / "bin/busybox");
    for (const char* tool : {"sh", "sed", "cat", "printf", "echo"}) fs::create_symlink("busybox", tree_ / "bin" / tool);
    // The braces send the whole record through one appending redirection, so calls pile up in
    // order. TMPDIR prints "unset" only when it is truly unset, while an unset and an empty
    // GRUB_DISABLE_OS_PROBER both print nothing. For example, lsblk -f logs lsblk|-f TMPDIR=unset
    // PROBER= as its line.
    const std::string logger =
        "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '|%s' \"$a\"; done;"
        " printf ' TMPDIR=%s' \"${TMPDIR-unset}\"; printf ' PROBER=%s\\n' \"${GRUB_DISABLE_OS_PROBER-}\"; } >> /calls\n";
    for (const char* tool : {"mount", "dracut", "grub2-mkconfig", "lsblk", "mkinitrd", "grub-install", "grub-mkconfig",
                             "update-initramfs"})
      WriteText(tree_ / "usr/bin" / tool, logger, fs::perms(0755));
    WriteText(tree_ / "usr/local/bin/mk-setup-grub.sh", logger, fs::perms(0755));
    // rpm replays a file in place of logging, so a test chooses the kernel list by rewriting
    // rpm-output.
    WriteText(tree_ / "usr/bin/rpm", "#!/bin/sh\ncat /rpm-output\n", fs::perms(0755));
    WriteText(tree_ / "rpm-output", "kernel-core-5.14.0-427.el9.x86_64\n");
    WriteText(tree_ / "boot/loader/entries/a.conf", "linux /boot/vmlinuz\n");
    fs::create_directories(tree_ / "etc");
    fs::create_directories(tree_ / "proc");
  }
  void TearDown() override {
    for (const char* m : {"proc", "sys", "dev"}) ::umount2((tree_ / m).c_str(), MNT_DETACH);
    cwd_.reset();
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      EXPECT_EQ(line.find(dir_.path()), std::string::npos) << "left mounted: " << line;
    }
    struct stat root {};
    EXPECT_EQ(::stat("/bin/busybox", &root), 0) << "the process's root was not restored";
  }
  std::string Calls() { return ReadText(tree_ / "calls"); }

  platform::testing::TempDir dir_{"grubinstall"};
  fs::path tree_ = fs::path(dir_.path()) / "mount";
  std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
  // A recognisable value lets tests tell that the tools ran with TMPDIR unset and that the process
  // got its own value back.
  platform::testing::ScopedEnv tmpdir_{"TMPDIR", "/var/tmp/kept"};
  platform::context::Context ctx_ = platform::context::Context::Background();
};

InstallConfig Config(std::vector<std::string> params = {}) {
  return {.RootUUID = "11111111-2222-3333-4444-555555555555",
          .BootUUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
          .EFIUUID = "1A2B-3C4D",
          .KernelParameters = std::move(params),
          .UsrFilesystem = "Ext4",
          .RootFilesystem = "Xfs",
          .BootFilesystem = "Ext4"};
}

TEST_F(InstallTest, Ubuntu) {
  auto st = Install(ctx_, "ubuntu", "/dev/loop7", Config({"console=ttyS0", "a'b"}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Calls(),
            "mount TMPDIR=unset PROBER=\n"
            "grub-install|--skip-fs-probe|--target=x86_64-efi|--efi-directory=/boot/efi|--no-nvram TMPDIR=unset PROBER=\n"
            "grub-mkconfig|-o|/boot/grub/grub.cfg TMPDIR=unset PROBER=\n"
            "update-initramfs|-k|all|-u TMPDIR=unset PROBER=\n");
  EXPECT_EQ(ReadText(tree_ / "etc/default/grub.d/99-qkr-cmdline.cfg"),
            "GRUB_CMDLINE_LINUX_DEFAULT=\"$GRUB_CMDLINE_LINUX_DEFAULT 'console=ttyS0' 'a'\\''b'\"\n");
  EXPECT_EQ(ReadText(tree_ / "etc/fstab"), RenderFstab({.RootFilesystem = "Xfs", .BootFilesystem = "Ext4",
                                                         .RootUUID = Config().RootUUID, .BootUUID = Config().BootUUID,
                                                         .EFIUUID = "1A2B-3C4D"}));
  // The listed paths are absolute, and joining an absolute path to tree_ would drop tree_ and read
  // the host's file; substr(1) removes the leading slash.
  for (const auto& p : EFIWrapperPaths.at("ubuntu")) {
    EXPECT_EQ(ReadText(tree_ / p.substr(1)), Wrappers.Ubuntu(Config().BootUUID)) << p;
    EXPECT_EQ(fs::status(tree_ / p.substr(1)).permissions(), fs::perms(0644)) << p;
  }
  EXPECT_STREQ(std::getenv("TMPDIR"), "/var/tmp/kept");
}

TEST_F(InstallTest, RHEL) {
  // Install does not make this directory; the last case of RHELFailures shows the error without
  // it.
  fs::create_directories(tree_ / "boot/efi/EFI/redhat");
  auto st = Install(ctx_, "rhel", "/dev/loop7", Config());
  ASSERT_TRUE(st) << st.error().Message();
  // The version is the rpm line without its kernel-core- prefix: 5.14.0-427.el9.x86_64 goes both
  // to --kver and into the initramfs name. GRUB_DISABLE_OS_PROBER is set for grub2-mkconfig alone.
  EXPECT_EQ(Calls(),
            "mount TMPDIR=unset PROBER=\n"
            "dracut|-v|--force|--no-hostonly|--add-drivers|virtio virtio_blk virtio_pci loop sd_mod scsi_mod nvme|"
            "--kver|5.14.0-427.el9.x86_64|/boot/initramfs-5.14.0-427.el9.x86_64.img TMPDIR=unset PROBER=\n"
            "grub2-mkconfig|-o|/boot/grub2/grub.cfg TMPDIR=unset PROBER=true\n");
  EXPECT_EQ(ReadText(tree_ / "boot/loader/entries/a.conf"), "linux /vmlinuz\n");
  EXPECT_FALSE(fs::exists(tree_ / "etc/default/grub.d"));
  EXPECT_EQ(ReadText(tree_ / "boot/efi/EFI/redhat/grub.cfg"), Wrappers.RHEL(Config().BootUUID));
  EXPECT_EQ(fs::status(tree_ / "boot/efi/EFI/redhat/grub.cfg").permissions(), fs::perms(0700));
}

TEST_F(InstallTest, RHELFailures) {
  struct Case {
    std::string rpm;
    bool redhat_dir;
    std::string error;
  };
  // The first three outputs stop at parsing: too few dash-separated pieces, or more than one
  // kernel. The last, kernel-core-5.14.0, has a usable version and gets as far as the missing
  // redhat directory.
  const std::vector<Case> cases = {
      {"a-b", true, "unexpected rpm output: a-b"},
      {"kernel", true, "unexpected rpm output: kernel"},
      {"kernel-core-5.14.0-1.el9.x86_64\nkernel-core-5.14.0-2.el9.x86_64",
       true, "unexpected rpm output: kernel-core-5.14.0-1.el9.x86_64\nkernel-core-5.14.0-2.el9.x86_64"},
      {"kernel-core-5.14.0", false,
       "error running command: open /boot/efi/EFI/redhat/grub.cfg: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpm);
    WriteText(tree_ / "rpm-output", c.rpm + "\n");
    // A directory kept from an earlier case would let the last one succeed.
    fs::remove_all(tree_ / "boot/efi");
    if (c.redhat_dir) fs::create_directories(tree_ / "boot/efi/EFI/redhat");
    auto st = Install(ctx_, "rhel", "/dev/loop7", Config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // Mounts on one directory stack, and TearDown detaches just one layer of each, so every round
    // clears its own.
    for (const char* m : {"proc", "sys", "dev"}) ::umount2((tree_ / m).c_str(), MNT_DETACH);
  }
  EXPECT_EQ(Calls().find("dracut|-v|--force|--no-hostonly|--add-drivers|virtio virtio_blk virtio_pci loop sd_mod "
                         "scsi_mod nvme|--kver||"),
            std::string::npos);
}

TEST_F(InstallTest, Lumora) {
  struct Case {
    bool immutable;
    std::string usr;
    std::vector<std::string> params;
    std::string calls;
  };
  // The immutable case uses partition 4 and the other partition 3. The parameters reach the script
  // as one argument joined by spaces, so an empty list shows as a closing bare "|".
  const std::vector<Case> cases = {
      {true, "Erofs", {"quiet", "x=1"},
       "mount TMPDIR=unset PROBER=\nmk-setup-grub.sh||/dev/loop7p4|/dev/loop7p2|/boot|ext4|quiet x=1 TMPDIR=unset "
       "PROBER=\nlsblk|-f TMPDIR=unset PROBER=\nmkinitrd|--no-hostonly|--with=erofs TMPDIR=unset PROBER=\n"},
      {false, "Ext4", {},
       "mount TMPDIR=unset PROBER=\nmk-setup-grub.sh||/dev/loop7p3|/dev/loop7p2|/boot|| TMPDIR=unset "
       "PROBER=\nlsblk|-f TMPDIR=unset PROBER=\nmkinitrd|--no-hostonly TMPDIR=unset PROBER=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usr);
    fs::remove(tree_ / "calls");
    auto config = Config(c.params);
    config.Immutable = c.immutable;
    config.UsrFilesystem = c.usr;
    auto st = Install(ctx_, "lumora", "/dev/loop7", config);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_FALSE(fs::exists(tree_ / "etc/default/grub.d"));
    const std::string wrapper = tree_.string() + EFIWrapperPaths.at("lumora").front();
    EXPECT_EQ(ReadText(wrapper), Wrappers.Lumora(config.BootUUID));
    for (const char* m : {"proc", "sys", "dev"}) ::umount2((tree_ / m).c_str(), MNT_DETACH);
  }
}

// The mount step comes before the system name is judged, so the log holds that one call even
// though Install fails.
TEST_F(InstallTest, UnknownOSRunsMountThenFails) {
  auto st = Install(ctx_, "windows", "/dev/loop7", Config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "os windows not supported: ");
  EXPECT_EQ(Calls(), "mount TMPDIR=unset PROBER=\n");
  EXPECT_STREQ(std::getenv("TMPDIR"), "/var/tmp/kept");
}

TEST_F(InstallTest, ImageLinksStayInsideTheTree) {
  // An image whose fstab and /sys point at host paths must not reach them.
  const fs::path outside = fs::path(dir_.path()) / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside / "fstab", tree_ / "etc/fstab");
  fs::create_directories(tree_ / "inside");
  // Inside the changed root the fstab link leads to this directory, which must exist for the write
  // to succeed.
  fs::create_directories(tree_ / outside.relative_path());
  fs::create_symlink("/inside", tree_ / "sys");
  auto st = Install(ctx_, "ubuntu", "/dev/loop7", Config());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(outside / "fstab"));
  EXPECT_TRUE(fs::exists(tree_ / outside.relative_path() / "fstab"));
  // A kernel entry shows that sysfs landed on the tree's own /inside. TearDown would follow the
  // sys link to the host's /inside, so this mount is detached here.
  EXPECT_TRUE(fs::exists(tree_ / "inside/kernel"));
  ::umount2((tree_ / "inside").c_str(), MNT_DETACH);
}

// A root change applies to the whole process, so a second thread would see it too. Install has to
// refuse before it writes the fstab.
TEST_F(InstallTest, RefusedWhileAnotherThreadRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  auto st = Install(ctx_, "ubuntu", "/dev/loop7", Config());
  {
    // Setting done under the mutex keeps the wakeup from falling between the waiter's test and its
    // sleep. The join comes before the assertions because a failed ASSERT returns, and destroying
    // a joinable thread ends the process.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("2 threads running"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(fs::exists(tree_ / "etc/fstab"));
}

TEST_F(InstallTest, FailureInsideTheRootRestoresTMPDIR) {
  // A tree without its tools fails inside the changed root and still leaves it.
  fs::rename(tree_, fs::path(dir_.path()) / "elsewhere");
  fs::create_directories(tree_ / "etc");
  fs::create_directories(tree_ / "proc");
  auto st = Install(ctx_, "ubuntu", "/dev/loop7", Config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("error running command: ", 0), 0u) << st.error().Message();
  EXPECT_STREQ(std::getenv("TMPDIR"), "/var/tmp/kept");
}

TEST_F(InstallTest, CancelledContextStopsTheToolsInsideTheRoot) {
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  cancel();
  auto st = Install(ctx, "ubuntu", "/dev/loop7", Config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error running command: run \"mount\": context canceled");
  // The cause must survive the wrapping, so that callers can tell a cancellation from a failing
  // tool.
  EXPECT_TRUE(platform::errors::Is(st.error(), platform::context::Canceled()));
  EXPECT_EQ(Calls(), "");
  EXPECT_STREQ(std::getenv("TMPDIR"), "/var/tmp/kept");
}

}  // namespace
}  // namespace pkg::grub

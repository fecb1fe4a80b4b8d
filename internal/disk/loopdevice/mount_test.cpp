/*
 * Checks the order and arguments of the mount and unmount calls against FakeHost, which records
 * them as text. The mount tests compare a full run of each layout and then fail one step at a
 * time; the unmount test fails chosen targets and expects the remaining calls all the same.
 */
#include "internal/disk/loopdevice/mount.h"

#include <gtest/gtest.h>

#include "internal/disk/loopdevice/fake_host.h"

namespace internal::disk::loopdevice {
namespace {

TEST(MountTest, Layouts) {
  struct Case {
    std::string os;
    bool immutable;
    std::vector<std::string> want;
  };
  // The OS name decides only the boot file system, ext4 for ubuntu and xfs for rhel. The layout
  // flag decides the root's partition and type and whether mount/usr is made at the end.
  const std::vector<Case> cases = {
      {"ubuntu",
       false,
       {"mkdir mount 755", "mount /dev/loop1p3 mount xfs noatime", "mkdir mount/boot 755",
        "mount /dev/loop1p2 mount/boot ext4 noatime", "mkdir mount/boot/efi 755",
        "mount /dev/loop1p1 mount/boot/efi vfat noatime"}},
      {"rhel",
       true,
       {"mkdir mount 755", "mount /dev/loop1p4 mount ext4 noatime", "mkdir mount/boot 755",
        "mount /dev/loop1p2 mount/boot xfs noatime", "mkdir mount/boot/efi 755",
        "mount /dev/loop1p1 mount/boot/efi vfat noatime", "mkdir mount/usr 755"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    auto s = c.immutable ? MountWithUsr(host, "/dev/loop1", c.os) : Mount(host, "/dev/loop1", c.os);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(host.calls, c.want);
  }
}

TEST(MountTest, StopsAtTheFirstFailure) {
  struct Case {
    std::string mkdir_fails, mount_fails;
    std::string error;
    // Calls made up to and including the failing one: the root mount is the second, after the
    // mkdir of mount.
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"mount", "", "failed to create mount directory: mkdir mount: permission denied", 1},
      {"", "mount", "failed to mount root partition: no such device", 2},
      {"mount/boot", "", "failed to create boot directory: mkdir mount/boot: permission denied", 3},
      {"", "mount/boot", "failed to mount boot partition: no such device", 4},
      {"mount/boot/efi", "",
       "failed to create efi directory: mkdir mount/boot/efi: permission denied", 5},
      {"", "mount/boot/efi", "failed to mount efi partition: no such device", 6},
      {"mount/usr", "", "failed to create usr directory: mkdir mount/usr: permission denied", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeHost host;
    // An empty name in a case means that no step of that kind fails.
    if (!c.mkdir_fails.empty()) host.mkdir_fails.insert(c.mkdir_fails);
    if (!c.mount_fails.empty()) host.mount_fails.insert(c.mount_fails);
    // The immutable layout is used because it has all seven steps; the standard one ends after
    // six, without the mkdir of mount/usr.
    auto s = MountWithUsr(host, "/dev/loop1", "lumora");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(host.calls.size(), c.calls);
    EXPECT_TRUE(host.calls.back().find("unmount") == std::string::npos);  // nothing is undone here
  }
}

TEST(UnmountTest, TriesEveryTargetAndJoinsTheFailures) {
  struct Case {
    bool usr;
    std::set<std::string> fails;
    std::vector<std::string> want_calls;
    std::string error;
  };
  const std::vector<std::string> six = {
      "unmount mount/dev detach",      "unmount mount/sys detach",  "unmount mount/proc detach",
      "unmount mount/boot/efi detach", "unmount mount/boot detach", "unmount mount detach"};
  std::vector<std::string> seven = six;
  // Index 3 is the place after mount/dev, mount/sys and mount/proc, which puts mount/usr just
  // before mount/boot/efi.
  seven.insert(seven.begin() + 3, "unmount mount/usr detach");
  const std::vector<Case> cases = {
      {false, {}, six, ""},
      {true, {}, seven, ""},
      {false,
       {"mount/dev", "mount/boot/efi"},
       six,
       "unmount mount/dev: invalid argument\nunmount mount/boot/efi: invalid argument"},
      {true, {"mount/usr"}, seven, "unmount mount/usr: invalid argument"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.unmount_fails = c.fails;
    auto s = c.usr ? UnmountWithUsr(host, true) : Unmount(host);
    // The full list is expected in the failing cases as well, so a failed target must not stop the
    // ones after it.
    EXPECT_EQ(host.calls, c.want_calls);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error);
  }
  // With usr false, UnmountWithUsr must make the same six calls as Unmount.
  FakeHost host;
  EXPECT_TRUE(UnmountWithUsr(host, false));
  EXPECT_EQ(host.calls, six);
}

}  // namespace
}  // namespace internal::disk::loopdevice

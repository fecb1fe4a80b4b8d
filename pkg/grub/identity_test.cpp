/*
 * Pins the exact text of the fstab forms, the boot-loader wrappers and the path table, byte for
 * byte. Each table case renders one identity and also demands a silent log; a separate test covers
 * the one path expected to log. Whole strings are compared, so a changed blank, column or line
 * order fails here before it reaches an image.
 */
#include "pkg/grub/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/log.h"

namespace pkg::grub {
namespace {

using ::testing::HasSubstr;

// Covers both layouts with known file systems, plus the fallback for an unknown /usr. Fields a
// case leaves out keep their defaults, false or an empty string, which is how the standard cases
// select the UUID form without naming Immutable.
TEST(RenderFstabTest, EachLayoutAndFileSystemMix) {
  struct Case {
    const char* name;
    BootIdentity id;
    const char* want;
  };
  // The two standard mixes swap Xfs and Ext4 between root and boot, so together they show both
  // effects of the type: the pass column of root (0 or 1) and the errors=panic suffix of boot. The
  // immutable cases vary only /usr, as root and boot are ext4 there whatever the identity says.
  const Case cases[] = {
      {"standard xfs root, ext4 boot",
       {.RootFilesystem = "Xfs", .BootFilesystem = "Ext4", .RootUUID = "r-1", .BootUUID = "b-2", .EFIUUID = "AB12-CD34"},
       "# /etc/fstab: static file system information.\n"
       "UUID=r-1  /  xfs  defaults  0  0\n"
       "UUID=b-2  /boot  ext4  defaults,errors=panic  0  0\n"
       "UUID=AB12-CD34  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n"},
      {"standard ext4 root, xfs boot",
       {.RootFilesystem = "Ext4", .BootFilesystem = "Xfs", .RootUUID = "r", .BootUUID = "b", .EFIUUID = "e"},
       "# /etc/fstab: static file system information.\n"
       "UUID=r  /  ext4  defaults  0  1\n"
       "UUID=b  /boot  xfs  defaults  0  0\n"
       "UUID=e  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n"},
      {"standard with empty identifiers",
       {.RootFilesystem = "Xfs", .BootFilesystem = "Ext4"},
       "# /etc/fstab: static file system information.\n"
       "UUID=  /  xfs  defaults  0  0\n"
       "UUID=  /boot  ext4  defaults,errors=panic  0  0\n"
       "UUID=  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n"},
      {"immutable, read-only erofs /usr; standard fields ignored",
       {.Immutable = true, .UsrReadOnly = true, .UsrFilesystem = "Erofs", .RootFilesystem = "Xfs",
        .BootFilesystem = "Xfs", .RootUUID = "unused"},
       "# /etc/fstab: static file system information.\n"
       "# 4-partition layout: root (rw), /usr (ro), boot, EFI System Partition.\n"
       "# Kernel uses root=PARTLABEL=Root rootfstype=ext4 (no ro flag).\n"
       "PARTLABEL=Root  /  ext4  defaults  0  1\n"
       "PARTLABEL=Usr  /usr  erofs  ro  0  0\n"
       "PARTLABEL=Boot  /boot  ext4  defaults,errors=panic  0  2\n"
       "PARTLABEL=EFI\\040System\\040Partition  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n"},
      {"immutable, writable ext4 /usr",
       {.Immutable = true, .UsrFilesystem = "Ext4"},
       "# /etc/fstab: static file system information.\n"
       "# 4-partition layout: root (rw), /usr (rw), boot, EFI System Partition.\n"
       "# Kernel uses root=PARTLABEL=Root rootfstype=ext4 (no ro flag).\n"
       "PARTLABEL=Root  /  ext4  defaults  0  1\n"
       "PARTLABEL=Usr  /usr  ext4  defaults  0  0\n"
       "PARTLABEL=Boot  /boot  ext4  defaults,errors=panic  0  2\n"
       "PARTLABEL=EFI\\040System\\040Partition  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n"},
      {"immutable with an unknown /usr file system falls back to ext4",
       {.Immutable = true, .UsrFilesystem = "Btrfs"},
       "# /etc/fstab: static file system information.\n"
       "# 4-partition layout: root (rw), /usr (rw), boot, EFI System Partition.\n"
       "# Kernel uses root=PARTLABEL=Root rootfstype=ext4 (no ro flag).\n"
       "PARTLABEL=Root  /  ext4  defaults  0  1\n"
       "PARTLABEL=Usr  /usr  ext4  defaults  0  0\n"
       "PARTLABEL=Boot  /boot  ext4  defaults,errors=panic  0  2\n"
       "PARTLABEL=EFI\\040System\\040Partition  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a record from one case out of the next one's check.
    platform::testing::CapturedLog log;
    EXPECT_EQ(RenderFstab(c.id), c.want) << c.name;
    // The Btrfs /usr case passes this too: its fallback to ext4 is meant to be silent, unlike an
    // unknown root.
    EXPECT_EQ(log.str(), "") << c.name;
  }
}

// With no profile, type and options are empty and the pass is 0. The three two-blank separators
// then run together, which gives the six blanks between "/" and the first 0. The other two lines
// are unaffected.
TEST(RenderFstabTest, UnknownRootIsLoggedOnceAndLeftEmpty) {
  platform::testing::CapturedLog log;
  EXPECT_EQ(RenderFstab({.RootFilesystem = "Btrfs", .BootFilesystem = "Ext4", .RootUUID = "r", .BootUUID = "b",
                         .EFIUUID = "e"}),
            "# /etc/fstab: static file system information.\n"
            "UUID=r  /      0  0\n"
            "UUID=b  /boot  ext4  defaults,errors=panic  0  0\n"
            "UUID=e  /boot/efi  vfat  defaults,umask=0077,shortname=winnt,errors=panic  0  2\n");
  // Comparing the whole log proves that just one record was written and that it names the root
  // role; boot and EFI have profiles and add nothing.
  EXPECT_EQ(log.str(),
            "level=ERROR msg=\"no filesystem profile registered; fstab entry will be incomplete\" filesystem=Btrfs "
            "role=root\n");
}

// The same identifier goes through all three wrappers, which makes their differences visible:
// Ubuntu uses /grub, the other two /grub2, and Lumora has the short search flags and no export.
TEST(WrappersTest, TextsAndPaths) {
  EXPECT_EQ(Wrappers.Ubuntu("11-22"),
            "search --no-floppy --fs-uuid --set=root 11-22\nset prefix=($root)/grub\nexport prefix\n"
            "configfile $prefix/grub.cfg\n");
  EXPECT_EQ(Wrappers.Lumora("11-22"), "search -n -u 11-22 -s\nset prefix=/grub2\nconfigfile /grub2/grub.cfg\n");
  EXPECT_EQ(Wrappers.RHEL("11-22"),
            "search --no-floppy --root-dev-only --fs-uuid --set=root 11-22\nset prefix=($root)/grub2\nexport prefix\n"
            "configfile $prefix/grub.cfg\n");
  // The identifier is not checked: what the caller passes is what the boot loader searches for.
  EXPECT_THAT(Wrappers.Ubuntu(""), HasSubstr("--set=root \n"));
  // Vector equality checks the order as well, since the installer writes the paths in that order.
  EXPECT_EQ(EFIWrapperPaths.at("ubuntu"),
            (std::vector<std::string>{"/boot/efi/EFI/ubuntu/grub.cfg", "/boot/efi/EFI/BOOT/grub.cfg"}));
  EXPECT_EQ(EFIWrapperPaths.at("lumora"), std::vector<std::string>{"/boot/efi/boot/grub2/grub.cfg"});
  // Guards the deliberate gap: the RHEL branch of the installer writes its wrapper to a path of
  // its own and never consults this map.
  EXPECT_FALSE(EFIWrapperPaths.contains("rhel"));
  EXPECT_EQ(InstallTarget, "x86_64-efi");
  EXPECT_EQ(EFIPackage, "grub-efi-amd64");
}

}  // namespace
}  // namespace pkg::grub

/*
 * Checks the FAT volume id helpers and the choice of boot file system by table, including inputs
 * shorter and longer than a volume id.
 */
#include "internal/disk/assembly/fat.h"

#include <gtest/gtest.h>

#include "internal/disk/assembly/filesystem.h"

namespace internal::disk::assembly {
namespace {

TEST(FatTest, VolumeIDAndDisplayForm) {
  struct Case {
    std::string uuid, volume_id, display;
  };
  const std::vector<Case> cases = {
      {"3f2a9c1e-1234-4abc-8def-0123456789ab", "3f2a9c1e", "3F2A-9C1E"},
      {"3f2a-9c1e-77", "3f2a9c1e", "3F2A-9C1E"},
      {"ab-c", "abc", "ABC"},
      {"", "", ""},
      {"0123456789", "01234567", "0123-4567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(VFATVolumeID(c.uuid), c.volume_id);
    EXPECT_EQ(FATDisplayUUID(c.volume_id), c.display);
  }
  // Ten characters are not a volume id length: upper case applies, but no hyphen is put in.
  EXPECT_EQ(FATDisplayUUID("abcdefghij"), "ABCDEFGHIJ");
}

TEST(FilesystemTest, BootFilesystemPerOS) {
  struct Case {
    std::string os, fs, name;
  };
  // The match is exact, so "RHEL" falls through to Ext4.
  const std::vector<Case> cases = {
      {"rhel", "Xfs", "xfs"},     {"RHEL", "Ext4", "ext4"}, {"lumora", "Ext4", "ext4"},
      {"ubuntu", "Ext4", "ext4"}, {"", "Ext4", "ext4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    EXPECT_EQ(BootFilesystemFor(c.os), c.fs);
    EXPECT_EQ(BootFilesystemNameFor(c.os), c.name);
  }
}

}  // namespace
}  // namespace internal::disk::assembly

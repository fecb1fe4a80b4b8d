/*
 * Pins the profile table value by value, through the public lookup only. One test compares every
 * field of the four entries, one shows that near-miss names find nothing, and one shows that
 * changing a returned profile leaves the table as it was. A deliberate change to the table has to
 * be repeated in the expected values here.
 */
#include "pkg/types/filesystem_profiles.h"

#include <gtest/gtest.h>

namespace pkg::types {
namespace {

using Strings = std::vector<std::string>;

TEST(FilesystemProfilesTest, TheFourProfiles) {
  // Each option and its value are separate arguments, so the eleven settings make 22 strings;
  // order counts in the comparison.
  const Strings xfs_args = {"-m", "crc=1",     "-m", "finobt=1",   "-m", "reflink=1",  "-m", "bigtime=1",
                            "-m", "inobtcount=1", "-m", "rmapbt=0", "-m", "metadir=0",  "-i", "nrext64=0",
                            "-i", "exchange=0", "-n", "parent=0",   "-b", "size=4096"};
  struct Case {
    const char* id;
    const char* type;
    const char* opts;
    int pass;
    const char* grub;
    const char* feature;
    Strings args;
    Strings modules;
  };
  const Case cases[] = {
      {"Ext4", "ext4", "defaults", 1, "ext4", "^inline_data,^metadata_csum_seed", {}, {}},
      {"Vfat", "vfat", "defaults,umask=0077,shortname=winnt,errors=panic", 0, "", "", {}, {}},
      {"Xfs", "xfs", "defaults", 0, "", "", xfs_args, {}},
      {"Erofs", "erofs", "ro", 0, "", "", {}, {"erofs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = FilesystemProfileFor(c.id);
    // Stops here when the lookup fails, since the lines below dereference the result.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ID, c.id);
    EXPECT_EQ(p->FstabType, c.type);
    EXPECT_EQ(p->FstabOpts, c.opts);
    EXPECT_EQ(p->FstabRootPass, c.pass);
    EXPECT_EQ(p->GrubRootFS, c.grub);
    EXPECT_EQ(p->MkfsFeature, c.feature);
    EXPECT_EQ(p->MkfsArgs, c.args);
    EXPECT_EQ(p->InitramfsModules, c.modules);
  }
  EXPECT_EQ(xfs_args.size(), 22u);
}

TEST(FilesystemProfilesTest, KeysMatchExactly) {
  // Case and surrounding spaces count: "ext4" and " Ext4" both miss "Ext4".
  for (const char* fs : {"ext4", "EXT4", "xfs", "vfat", "erofs", "Btrfs", "", " Ext4"}) {
    auto p = FilesystemProfileFor(fs);
    EXPECT_FALSE(p.has_value()) << fs;
    // The empty profile a caller falls back to.
    const FilesystemProfile empty = p.value_or(FilesystemProfile{});
    EXPECT_EQ(empty.FstabType, "");
    EXPECT_EQ(empty.FstabRootPass, 0);
    EXPECT_TRUE(empty.MkfsArgs.empty());
  }
}

TEST(FilesystemProfilesTest, CallersGetTheirOwnCopies) {
  auto first = FilesystemProfileFor(PartitionFilesystemXfs);
  ASSERT_TRUE(first.has_value());
  first->MkfsArgs.push_back("-f");
  first->InitramfsModules.push_back("xfs");
  first->FstabOpts = "changed";
  auto second = FilesystemProfileFor(PartitionFilesystemXfs);
  // Still 22 and not 23, so the "-f" added above went into the first copy alone.
  EXPECT_EQ(second->MkfsArgs.size(), 22u);
  EXPECT_TRUE(second->InitramfsModules.empty());
  EXPECT_EQ(second->FstabOpts, "defaults");
}

}  // namespace
}  // namespace pkg::types

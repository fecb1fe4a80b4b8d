/*
 * Runs the mount-table parser over a hand-written table of good and malformed rows, then the
 * reader over the running process's own table and over a path that does not exist.
 */
#include "platform/fileio/mountinfo.h"

#include <gtest/gtest.h>

namespace platform::fileio {
namespace {

TEST(ParseMountInfo, ReadsTheFieldsAroundOptionalOnes) {
  const auto entries = ParseMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 7:0 / /tmp/a\\040b/m\\134n rw master:3 propagate_from:2 - ext4 /dev/loop0p2 rw\n"
      "41 22 0:44 / /tmp/o rw - fuse.fuse-overlayfs fuse-overlayfs rw,user_id=0\n"
      "42 22 0:45 / /tmp/\\777x rw - tmpfs a\\040b rw\n"
      "no fields at all\n"
      "43 22 0:46 / /tmp/nodash rw ext4 /dev/x rw\n"
      "44 22 0:47 / /tmp/last rw - proc proc rw");
  // Seven lines go in and five come out: "no fields at all" has no fifth word for a mount point
  // and the nodash row has no " - ". The last line counts although no newline ends it.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fstype, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/sda1");
  EXPECT_EQ(entries[1].mount_point, "/tmp/a b/m\\n");
  EXPECT_EQ(entries[1].source, "/dev/loop0p2");
  EXPECT_EQ(entries[2].fstype, "fuse.fuse-overlayfs");
  // An escape's first digit stops at 3 because a byte does: octal 777 would be 511, so the text
  // stays as written.
  EXPECT_EQ(entries[3].mount_point, "/tmp/\\777x") << "not an escape the kernel writes";
  EXPECT_EQ(entries[3].source, "a b");
  EXPECT_EQ(entries[4].mount_point, "/tmp/last");
  EXPECT_TRUE(ParseMountInfo("").empty());
}

TEST(ReadMountInfo, ReadsThisProcesssTable) {
  auto entries = ReadMountInfo();
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_FALSE(entries->empty());
  bool root = false;
  for (const auto& e : *entries) root = root || e.mount_point == "/";
  EXPECT_TRUE(root);
  auto missing = ReadMountInfo("/nonexistent/mountinfo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/mountinfo: no such file or directory");
}

}  // namespace
}  // namespace platform::fileio

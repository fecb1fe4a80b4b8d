/*
 * Tests tree copying and removal on real files in a temporary directory, then checks the results
 * with lstat, extended attributes and file contents. Most cases start from the small source tree
 * that the fixture builds, while the device and sparse-file cases make their own sources beside
 * it. Some checks depend on the effective user, since changing owners and making device nodes take
 * root.
 */
#include "platform/buildengine/fsutil/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/buildengine/fsutil/testuserns.h"
#include "platform/buildengine/fsutil/xattr.h"
#include "platform/testing/testing.h"

namespace platform::buildengine::fsutil {
namespace {

namespace fs = std::filesystem;

// Builds a source tree with a case for each branch of interest: a file with two names, a symbolic
// link, a fifo, a nested directory, an extended attribute and a setuid mode. Tests write their
// copies beside src_ under dir_, so TearDown removes both.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/copy-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    src_ = dir_ + "/src";
    fs::create_directories(src_ + "/d/e");
    Write("/d/f", "file");
    Write("/d/e/skip.log", "log");
    ASSERT_EQ(0, link((src_ + "/d/f").c_str(), (src_ + "/d/g").c_str()));
    fs::create_symlink("f", src_ + "/d/link");
    ASSERT_EQ(0, mkfifo((src_ + "/d/fifo").c_str(), 0640));
    ASSERT_EQ(0, setxattr((src_ + "/d/f").c_str(), "user.note", "v", 1, 0));
    if (geteuid() == 0) {
      ASSERT_EQ(0, lchown((src_ + "/d/f").c_str(), 123, 456));
    }
    // Set after the lchown, which would clear the setuid bit again.
    ASSERT_EQ(0, chmod((src_ + "/d/f").c_str(), 04751));
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& data) { std::ofstream(src_ + rel) << data; }

  std::string dir_, src_;
};

TEST_F(CopyTest, KeepsLinksModesOwnersAndAttributes) {
  std::string dst = dir_ + "/dst";
  ASSERT_TRUE(CopyEntry(src_, dst));
  struct stat f, g, l, p;
  ASSERT_EQ(0, lstat((dst + "/d/f").c_str(), &f));
  ASSERT_EQ(0, lstat((dst + "/d/g").c_str(), &g));
  ASSERT_EQ(0, lstat((dst + "/d/link").c_str(), &l));
  ASSERT_EQ(0, lstat((dst + "/d/fifo").c_str(), &p));
  EXPECT_EQ(f.st_mode, S_IFREG | 04751);
  // Equal inodes prove one file with two names; two separate copies with the same bytes would fail
  // here.
  EXPECT_EQ(f.st_ino, g.st_ino);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  EXPECT_EQ(fs::read_symlink(dst + "/d/link"), "f");
  EXPECT_EQ(p.st_mode, S_IFIFO | 0640);
  if (geteuid() == 0) {
    EXPECT_EQ(f.st_uid, 123u);
    EXPECT_EQ(f.st_gid, 456u);
  }
  EXPECT_EQ((*GetXattrs(dst + "/d/f"))["user.note"], "v");
  struct stat sf;
  ASSERT_EQ(0, lstat((src_ + "/d/f").c_str(), &sf));
  EXPECT_EQ(f.st_mtim.tv_sec, sf.st_mtim.tv_sec);
  EXPECT_EQ(f.st_mtim.tv_nsec, sf.st_mtim.tv_nsec);
}

TEST_F(CopyTest, OverridesOwnerAndModeExcludesAndMergesIntoDirectories) {
  std::string dst = dir_ + "/dst";
  fs::create_directories(dst + "/d/f");  // a directory where the copy has a file: replaced
  std::ofstream(dst + "/d/keep") << "kept";
  CopyOptions o;
  // Giving entries to uid 0 takes the privilege to change owners.
  o.uid = 0;
  o.gid = 0;
  // The mode lands on directories too, which then lack the search bit, so looking below them takes
  // root.
  o.mode = 0600;
  // The filter gets paths without a leading slash, relative to src_.
  o.exclude = [](std::string_view rel) { return rel == "d/e/skip.log"; };
  ASSERT_TRUE(CopyEntry(src_, dst, o));
  EXPECT_TRUE(fs::is_regular_file(dst + "/d/f"));
  EXPECT_TRUE(fs::exists(dst + "/d/keep"));
  EXPECT_TRUE(fs::is_directory(dst + "/d/e"));
  EXPECT_FALSE(fs::exists(dst + "/d/e/skip.log"));
  struct stat f;
  ASSERT_EQ(0, lstat((dst + "/d/f").c_str(), &f));
  EXPECT_EQ(f.st_mode & 07777, 0600u);
  EXPECT_EQ(f.st_uid, 0u);
}

// A tree deeper than the open-file limit (a step's leftovers can be): removed whole, its links
// removed and not followed. Run in a child with a low limit.
TEST_F(CopyTest, RemoveAllOfATreeDeeperThanTheOpenFileLimit) {
  platform::testing::TempDir scratch("removeall", platform::testing::ScratchParent());
  const std::string tree = scratch.path() + "/tree";
  fs::create_directories(tree);
  // If removal followed this link, it would empty the fixture's source; the last check looks for a
  // file there.
  fs::create_directory_symlink(src_, tree + "/src");
  ASSERT_TRUE(platform::testing::MakeDeepTree(tree, 10000));
  const auto run = platform::testing::RunInChild([&] {
    // A walk that kept one descriptor open per level would run out of 256 long before the bottom.
    const rlimit low{256, 256};
    return ::setrlimit(RLIMIT_NOFILE, &low) == 0 && RemoveAll(tree).has_value();
  });
  EXPECT_TRUE(run.ok);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(src_ + "/d/f"));
}

TEST_F(CopyTest, MissingSourceFails) {
  auto st = CopyEntry(src_ + "/nope", dir_ + "/x");
  ASSERT_FALSE(st);
  // The text is strerror's, passed on by SysError from the lstat of the source.
  EXPECT_NE(st.error().Message().find("No such file"), std::string::npos);
}

// Inside a user namespace the kernel refuses device nodes even to its root: a copy leaves them
// out and keeps everything else.
TEST_F(CopyTest, InAUserNamespaceDeviceNodesAreLeftOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the device node";
  std::string src = dir_ + "/dev-src", dst = dir_ + "/dev-dst";
  fs::create_directories(src + "/dev");
  std::ofstream(src + "/dev/kept") << "x";
  ASSERT_EQ(0, mknod((src + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  ASSERT_EQ(0, mkfifo((src + "/dev/fifo").c_str(), 0640));
  int r = testing::RunInUserNamespace([&] {
    auto st = CopyEntry(src, dst);
    // Leaving a node out counts as success, so the copy as a whole must still report none of it as
    // an error.
    return st && !fs::exists(dst + "/dev/null") && fs::exists(dst + "/dev/kept") && fs::exists(dst + "/dev/fifo");
  });
  // A negative result is taken as no namespace being available, and 0 as the checks having held.
  if (r < 0) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(r, 0);
}

// Compares allocated blocks as well as bytes, since a copy that filled the holes with zeros would
// read the same. In the first case the size is 64 * 256 KiB = 16 MiB with two chunks of data, so
// the copy may take at most 512 KiB + 64 KiB = 576 KiB.
TEST_F(CopyTest, HolesStayHoles) {
  constexpr off_t kChunk = 256 << 10;
  struct Case {
    const char* name;
    off_t size;
    std::vector<off_t> data_at;  // one chunk of data at each offset
  } cases[] = {
      {"holes around data", 64 * kChunk, {0, 32 * kChunk}},
      {"leading hole, data at the end", 16 * kChunk, {15 * kChunk}},
      {"nothing but a hole", 64 * kChunk, {}},
      {"dense", 2 * kChunk, {0, kChunk}},
  };
  for (const auto& c : cases) {
    std::string src = dir_ + "/sparse", dst = dir_ + "/sparse.copy";
    fs::remove(src);
    fs::remove(dst);
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(kChunk, '\0');
    // The bytes are never zero, so lost data cannot pass for a hole. The period of 23 shares no
    // factor with block sizes, so data shifted by a block would differ too.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 23);
    for (off_t at : c.data_at) ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), at), kChunk);
    // Gives the file its full size, as the writes reach only to the end of the last chunk; with no
    // chunks it makes the whole file a hole.
    ASSERT_EQ(0, ftruncate(fd, c.size));
    close(fd);

    ASSERT_TRUE(CopyEntry(src, dst)) << c.name;
    struct stat a, b;
    ASSERT_EQ(0, stat(src.c_str(), &a));
    ASSERT_EQ(0, stat(dst.c_str(), &b));
    EXPECT_EQ(b.st_size, c.size) << c.name;
    // Allocation follows the data (plus a little metadata), never the apparent size.
    EXPECT_LE(b.st_blocks * 512, static_cast<off_t>(c.data_at.size()) * kChunk + 64 * 1024) << c.name;
    std::ifstream x(src, std::ios::binary), y(dst, std::ios::binary);
    std::stringstream sx, sy;
    sx << x.rdbuf();
    sy << y.rdbuf();
    // A plain truth check keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(sx.str() == sy.str()) << c.name;
  }
}

}  // namespace
}  // namespace platform::buildengine::fsutil

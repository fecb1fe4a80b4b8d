/*
 * Runs the file helpers against a real temporary directory. Many cases compare the whole error
 * message, so the operation, path and cause in it are fixed here too. Cases that need another
 * user, a private mount or a low open-file limit run in a child process, which keeps those changes
 * away from later tests; the child answers pass or fail and the parent then looks at what is left
 * on disk. The path functions at the end work on strings alone.
 */
#include "pkg/file/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace pkg::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ + "/f") << "content\n"; }
  platform::testing::TempDir tmp_{"file"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads the
  // directory's path.
  const std::string dir_ = tmp_.path();
};

TEST_F(FileTest, Exists) {
  EXPECT_EQ(Exists(dir_ + "/f"), true);
  EXPECT_EQ(Exists(dir_), true);
  EXPECT_EQ(Exists(dir_ + "/missing"), false);

  // A path through a regular file fails with ENOTDIR, which is reported rather than taken as "does
  // not exist".
  auto under_file = Exists(dir_ + "/f/x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "error obtaining information for path " + dir_ +
                                              "/f/x: stat " + dir_ + "/f/x: not a directory");
}

// The in-place writer writes regular files only: a link at the path is refused and its target
// keeps its bytes; a FIFO is refused at once instead of waited on.
TEST_F(FileTest, WriteRegularFileRefusesLinksAndSpecialFiles) {
  ASSERT_TRUE(WriteRegularFile(dir_ + "/new", "a", 0600));
  EXPECT_EQ(fs::status(dir_ + "/new").permissions(), fs::perms(0600));
  fs::create_symlink(dir_ + "/f", dir_ + "/link");
  EXPECT_FALSE(WriteRegularFile(dir_ + "/link", "planted", 0644));
  std::ifstream in(dir_ + "/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content\n");
  ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
  EXPECT_FALSE(WriteRegularFile(dir_ + "/fifo", "x", 0600));  // no reader: refused, not waited on
  // A device would accept the write, so this refusal can only come from the check of the file
  // type.
  auto device = WriteRegularFile("/dev/null", "x", 0600);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Message(), "open /dev/null: not a regular file");
}

TEST_F(FileTest, GetByteValue) {
  EXPECT_EQ(GetByteValue(dir_ + "/f"), "content\n");

  auto missing = GetByteValue(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error opening " + dir_ + "/missing: open " + dir_ +
                                           "/missing: no such file or directory");
  // The cause is still found beneath the added "error opening" text.
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A directory can be opened for reading and fails only at the read, hence the other wording.
  auto directory = GetByteValue(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(),
            "error converting " + dir_ + " to bytevalue: read " + dir_ + ": is a directory");
}

TEST_F(FileTest, MkdirAll) {
  // A fixed umask makes the expected mode independent of the caller's: 0750 & ~022 is still 0750.
  // It is process-wide, so it is put back right after the call.
  mode_t old = umask(022);
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c/", 0750));
  umask(old);
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(dir_ + sub)) << sub;
    EXPECT_EQ(fs::status(dir_ + sub).permissions(), fs::perms(0750)) << sub;
  }
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0700));  // exists: nothing to do, mode unchanged
  EXPECT_EQ(fs::status(dir_ + "/a/b").permissions(), fs::perms(0750));

  auto under_file = MkdirAll(dir_ + "/f/x", 0755);
  ASSERT_FALSE(under_file);
  // The error names /f, the component that blocked the way, not the /f/x that was asked for.
  EXPECT_EQ(under_file.error().Message(), "mkdir " + dir_ + "/f: not a directory");
}

TEST_F(FileTest, Move) {
  ASSERT_TRUE(Move(dir_ + "/f", dir_ + "/g"));
  EXPECT_EQ(Exists(dir_ + "/f"), false);
  EXPECT_EQ(GetByteValue(dir_ + "/g"), "content\n");

  // The source has just been moved away, so this rename finds nothing.
  auto st = Move(dir_ + "/f", dir_ + "/h");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error renaming directories: rename " + dir_ + "/f " + dir_ +
                                      "/h: no such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
}

TEST_F(FileTest, RemoveAll) {
  fs::create_directories(dir_ + "/tree/a/b");
  std::ofstream(dir_ + "/tree/a/b/file") << "x";
  ASSERT_EQ(0, mkfifo((dir_ + "/tree/a/fifo").c_str(), 0600));
  fs::create_directories(dir_ + "/kept");
  std::ofstream(dir_ + "/kept/file") << "x";
  // One link lies inside the tree and the next is itself the path to remove; both lead to /kept,
  // which has to survive.
  fs::create_directory_symlink(dir_ + "/kept", dir_ + "/tree/link");
  fs::create_directory_symlink(dir_ + "/kept", dir_ + "/toplink");
  fs::create_directories(dir_ + "/empty");

  // Order matters: "/empty/" comes after "/empty" is gone, so it tests a missing path with a
  // trailing slash.
  for (const char* gone : {"/tree", "/toplink", "/f", "/empty", "/missing", "/empty/"}) {
    ASSERT_TRUE(RemoveAll(dir_ + gone)) << gone;
    // symlink_status looks at the link itself; following it would test /kept instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + gone))) << gone;
  }
  EXPECT_TRUE(RemoveAll(""));
  // Links are removed, never followed.
  EXPECT_TRUE(fs::exists(dir_ + "/kept/file"));

  // The loop above removed this file, so it is made again to stand in the way of /f/x.
  std::ofstream(dir_ + "/f") << "x";
  auto under_file = RemoveAll(dir_ + "/f/x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "unlinkat " + dir_ + "/f/x: not a directory");
}

// Subdirectories their owner may not read: an empty one goes all the same (it needs no reading),
// one with entries is reported. Run in a child as an unprivileged user.
TEST_F(FileTest, RemoveAllWithUnreadableSubdirectories) {
  // Root is not held back by permission bits, so a root run switches to uid 65534; any other user
  // stays as it is.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const std::string own = dir_ + "/own";
  fs::create_directories(own + "/empty/locked");
  fs::create_directories(own + "/full/locked/inner");
  // The child may run as another user and must still be able to pass through this directory.
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
  // The list starts with own itself, because removing an entry needs write permission on its
  // parent.
  for (const char* p : {"", "/empty", "/empty/locked", "/full", "/full/locked", "/full/locked/inner"})
    ASSERT_EQ(0, ::chown((own + p).c_str(), user, user)) << p;
  ASSERT_EQ(0, ::chmod((own + "/empty/locked").c_str(), 0));
  ASSERT_EQ(0, ::chmod((own + "/full/locked").c_str(), 0));

  const auto run = platform::testing::RunInChild([&] {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::geteuid() != user && (::setgid(user) != 0 || ::setuid(user) != 0)) return false;
    if (!RemoveAll(own + "/empty")) return false;
    auto full = RemoveAll(own + "/full");
    return !full && full.error().Message() == "open " + own + "/full/locked: permission denied";
  });
  EXPECT_TRUE(run.ok);
  EXPECT_FALSE(fs::exists(own + "/empty"));
  EXPECT_TRUE(fs::exists(own + "/full/locked"));
  ::chmod((own + "/full/locked").c_str(), 0755);
}

// A directory bound below the tree (another file system would be mounted alike): RemoveAll stops
// there and removes nothing of the bound directory. Run in a child with a mount namespace.
TEST_F(FileTest, RemoveAllNeverThroughAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  fs::create_directories(dir_ + "/precious");
  std::ofstream(dir_ + "/precious/file") << "x";
  const std::string at = dir_ + "/tree/a/mount";
  fs::create_directories(at);
  const auto run = platform::testing::RunInChild([&] {
    // The bind mount is made in the child's private namespace, so the parent's tree never shows
    // it.
    if (!platform::testing::EnterPrivateMountNamespace() ||
        ::mount((dir_ + "/precious").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    auto removed = RemoveAll(dir_ + "/tree");
    return !removed && removed.error().Message() == "open " + at + ": device or resource busy";
  });
  EXPECT_TRUE(run.ok);
  // The bind mount exposes this very directory, so crossing it would have deleted this file.
  EXPECT_TRUE(fs::exists(dir_ + "/precious/file"));
}

// A tree deeper than the open-file limit allows directories to be open at once, with paths far
// longer than the system takes in one call: removed whole. Run in a child with a low limit.
TEST_F(FileTest, RemoveAllOfATreeDeeperThanTheOpenFileLimitAndPathLength) {
  constexpr int kDepth = 600;
  const std::string name(12, 'd');
  // The tree is built one level at a time relative to an open directory, since its full path would
  // be too long for one call. Each parent is closed once its child is open, so building it does
  // not use up descriptors.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(0, ::mkdirat(fd, name.c_str(), 0755)) << i;
    // At i = 0 the file lands in dir_ itself, outside the tree to remove; those at 100 to 500 lie
    // within it, beside a subdirectory.
    if (i % 100 == 0) ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0644));
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(child, 0) << i;
    ::close(fd);
    fd = child;
  }
  ::close(fd);
  // Each level adds 12 letters and a slash: 600 * 13 = 7800 bytes, against a PATH_MAX of 4096 on
  // Linux.
  static_assert(kDepth * 13 > PATH_MAX);

  const auto run = platform::testing::RunInChild([&] {
    // With 64 descriptors for 600 levels, a removal that kept each level open would fail.
    const rlimit low{64, 64};
    return ::setrlimit(RLIMIT_NOFILE, &low) == 0 && RemoveAll(dir_ + "/" + name).has_value();
  });
  EXPECT_TRUE(run.ok);
  EXPECT_FALSE(fs::exists(dir_ + "/" + name));
}

TEST(PathTest, Clean) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays: "../b". At the root it is dropped instead, so "/../a" is "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"./a/../b", "b"},      {"a/../../b", "../b"},
      {"/../a", "/a"}, {"a//b/./c/", "a/b/c"}, {"..", ".."},
      {"/", "/"},      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
  // Join cleans its result as well, so "./a/.." disappears.
  EXPECT_EQ(Join("/t", "./a/../b"), "/t/b");
  EXPECT_EQ(Dir("/t/a/b"), "/t/a");
  EXPECT_EQ(Dir("b"), ".");
  // Base takes the last element without resolving it: "/a/.." gives "..", where cleaning first
  // would give "/". StagedFolder therefore calls Clean before Base.
  const std::pair<const char*, const char*> bases[] = {
      {"/var/log/x.json", "x.json"}, {"x", "x"}, {"a/b//", "b"}, {"", "."}, {"///", "/"}, {"/a/..", ".."},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(Base(in), want) << in;
}

}  // namespace
}  // namespace pkg::file

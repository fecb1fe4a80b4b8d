// Leftover working directories: what the next run clears and what it keeps.

#include "pkg/file/lockdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace pkg::file {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Removed(const std::string& parent) {
  std::vector<std::string> removed;
  RemoveUnlockedDirs(parent, "run-",
                     [&](const std::string& path, const platform::errors::Status& st) {
                       EXPECT_TRUE(st) << path << ": " << st.error().Message();
                       removed.push_back(fs::path(path).filename().string());
                     });
  return removed;
}

TEST(RemoveUnlockedDirsTest, ClearsOnlyUnlockedDirectoriesOfThisUser) {
  platform::testing::TempDir dir("lockdir");
  const fs::path p = dir.path();
  fs::create_directories(p / "run-killed" / "deep" / "er");
  std::ofstream(p / "run-killed" / "deep" / "file") << "x";
  fs::create_directories(p / "run-locked");
  fs::create_directories(p / "run-longer-name");
  fs::create_directories(p / "elsewhere");
  std::ofstream(p / "elsewhere" / "keep") << "x";
  fs::create_directory_symlink(p / "elsewhere", p / "run-linked");
  std::ofstream(p / "run-a-file") << "x";
  ASSERT_EQ(::mkfifo((p / "run-a-fifo").c_str(), 0600), 0);  // no reader: opening it would wait
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(p / "run-others");
    ASSERT_EQ(::chown((p / "run-others").c_str(), 65534, 65534), 0);
  }
  // A lock held by another open of the directory, as a live run holds it.
  const int held = ::open((p / "run-locked").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(Removed(p), std::vector<std::string>{"run-killed"});
  for (const char* kept : {"run-locked", "run-longer-name", "run-linked", "run-a-file",
                           "run-a-fifo", "elsewhere/keep"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(p / kept))) << kept;
  if (root) {
    EXPECT_TRUE(fs::exists(p / "run-others"));
  }
  ::close(held);
  EXPECT_EQ(Removed(p), std::vector<std::string>{"run-locked"});
  EXPECT_TRUE(Removed((p / "missing").string()).empty());
}

// A killed run's directory with a host directory still bound into it (as a boot-loader step binds
// /dev into the disk it mounted there): kept, and nothing of the bound directory is removed.
TEST(RemoveUnlockedDirsTest, NeverThroughAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  platform::testing::TempDir dir("lockdir");
  const fs::path p = dir.path();
  fs::create_directories(p / "precious");
  std::ofstream(p / "precious" / "device") << "x";
  // Deeper than the walk keeps directories open.
  std::string at = (p / "run-killed").string();
  for (int i = 0; i < 40; ++i) at += "/d";
  at += "/mount/dev";
  fs::create_directories(at);
  fs::create_directories(p / "run-killed" / "e");
  const auto run = platform::testing::RunInChild([&] {
    // A namespace of its own, so that the bind mount goes with this child.
    if (!platform::testing::EnterPrivateMountNamespace() ||
        ::mount((p / "precious").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    std::string reported;
    RemoveUnlockedDirs(p.string(), "run-",
                       [&](const std::string&, const platform::errors::Status& st) {
                         if (!st) reported = st.error().Message();
                       });
    return fs::exists(p / "precious" / "device") && fs::exists(p / "run-killed") &&
           reported.ends_with("holds a mount point or cannot be walked: " + at);
  });
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(fs::exists(p / "precious" / "device"));
  // Once nothing is mounted there, it goes.
  EXPECT_EQ(Removed(p), std::vector<std::string>{"run-killed"});
}

TEST(LockedDirTest, LiveWhileHeldClearedAfterItsProcessIsKilled) {
  platform::testing::TempDir dir("lockdir");
  {
    auto mine = LockedDir::Make(dir.path(), "run-");
    ASSERT_TRUE(mine) << mine.error().Message();
    EXPECT_EQ(fs::path(mine->path()).parent_path(), fs::path(dir.path()));
    EXPECT_TRUE(Removed(dir.path()).empty());
    EXPECT_TRUE(fs::is_directory(mine->path()));
    // Moving keeps the one lock.
    LockedDir moved = std::move(*mine);
    EXPECT_TRUE(Removed(dir.path()).empty());
    fs::remove_all(moved.path());
  }
  auto missing = LockedDir::Make(dir.path() + "/missing", "run-");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();

  // Another process holds the lock of a directory, then dies by SIGKILL.
  const std::string other = dir.path() + "/run-victim";
  fs::create_directories(other);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(held[0]);
    const int fd = ::open(other.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(held[1], "h", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(held[1]);
  char h = 0;
  const ssize_t told = ::read(held[0], &h, 1);  // the lock is the child's from here on
  ::close(held[0]);
  if (told != 1) ::kill(pid, SIGKILL);
  ASSERT_EQ(told, 1);
  EXPECT_TRUE(Removed(dir.path()).empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(Removed(dir.path()), std::vector<std::string>{"run-victim"});
}

// A leftover deeper than the open-file limit allows directories to be open at once is looked
// through for mounts and removed all the same.
TEST(RemoveUnlockedDirsTest, ClearsATreeDeeperThanTheOpenFileLimit) {
  platform::testing::TempDir dir("lockdir");
  std::string deep = dir.path() + "/run-killed";
  for (int i = 0; i < 200; ++i) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/file") << "x";
  const auto run = platform::testing::RunInChild([&] {
    const rlimit low{48, 48};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    bool removed = false;
    RemoveUnlockedDirs(
        dir.path(), "run-",
        [&](const std::string&, const platform::errors::Status& st) { removed = st.has_value(); });
    return removed;
  });
  EXPECT_TRUE(run.ok);
  EXPECT_FALSE(fs::exists(dir.path() + "/run-killed"));
}

// Makes every flock of this process fail with err (a child's: a filter cannot be taken back).
bool FailFlockWith(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A lock refused for another cause than a holder (no locks on that file system, say): the error,
// and the directory just made is not left behind.
TEST(LockedDirTest, LockFailureLeavesNoDirectory) {
  platform::testing::TempDir dir("lockdir");
  const auto run = platform::testing::RunInChild([&] {
    if (!FailFlockWith(ENOLCK)) return false;
    auto made = LockedDir::Make(dir.path(), "run-");
    return !made && made.error().Message().find("flock " + dir.path() + "/run-") == 0 &&
           made.error().Message().ends_with(": no locks available");
  });
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder staged beside its target keeps the target's name, appears there whole or not at all,
// and leaves nothing behind unpublished; the staging folders of killed runs for that target go
// at the next start, and so do the empty ones of any target (killed once their folder was in
// place), while a live run's and another target's that holds its folder stay.
// Everything below dir, as paths relative to it, sorted.
std::vector<std::string> TreeOf(const fs::path& dir) {
  std::vector<std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    tree.push_back(fs::relative(e.path(), dir).string());
  std::sort(tree.begin(), tree.end());
  return tree;
}

TEST(StagedFolderTest, AppearsWholeOrNotAtAll) {
  platform::testing::TempDir dir("staged");
  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out / ".node.bake-Killed" / "node");
  std::ofstream(out / ".node.bake-Killed" / "node" / "node.ova") << "partial";
  fs::create_directories(out / ".other.bake-Killed" / "other");
  fs::create_directories(out / ".put.bake-Killed");
  fs::create_directories(out / "put");
  fs::create_directories(out / ".put.bake-TooLong");
  fs::create_directories(out / ".bake-Killed");
  const std::string target = (out / "node").string();
  std::vector<std::string> reported;
  const auto report = [&](const std::string& path, const platform::errors::Status& st) {
    reported.push_back(fs::path(path).filename().string() + (st ? "" : " " + st.error().Message()));
  };

  auto live = StagedFolder::Make(target, ".bake-", report);
  ASSERT_TRUE(live) << live.error().Message();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{".node.bake-Killed", ".put.bake-Killed"}));
  EXPECT_EQ(fs::path(live->path()).filename(), "node");
  EXPECT_EQ(fs::path(live->path()).parent_path().parent_path(), out);
  std::ofstream(live->path() + "/node.ova") << "ova";
  std::ofstream(live->path() + "/manifest.json") << "{}";
  {
    // A second run for the same target meanwhile leaves the live one alone; unpublished, its own
    // goes and the target stays as it was.
    reported.clear();
    auto second = StagedFolder::Make(target, ".bake-", report);
    ASSERT_TRUE(second);
    EXPECT_TRUE(reported.empty());
    std::ofstream(second->path() + "/node.ova") << "second";
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(out / ".other.bake-Killed"));

  // Onto a folder that holds something: refused, nothing replaced, still staged.
  fs::create_directory(target);
  std::ofstream(target + "/earlier") << "earlier";
  auto refused = live->Publish();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("directory not empty"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(fs::exists(live->path() + "/node.ova"));
  fs::remove(target + "/earlier");
  ASSERT_TRUE(live->Publish());
  EXPECT_EQ(platform::testing::RunShell("cat '" + target + "/node.ova'").output, "ova");
  EXPECT_TRUE(fs::exists(target + "/manifest.json"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".bake-Killed", ".other.bake-Killed",
                                            ".put.bake-TooLong", "node", "put"}));

  for (const char* bad : {".", "out/..", "/"}) {
    auto no = StagedFolder::Make(bad, ".bake-", report);
    EXPECT_FALSE(no) << bad;
  }
}

// However the target is spelt, its staging folder is beside it, never inside it, and it is put
// in the target's place.
TEST(StagedFolderTest, ATargetSpeltWithATrailingSlashIsStagedBesideIt) {
  platform::testing::TempDir dir("staged");
  const fs::path out = fs::path(dir.path()) / "out";
  for (const std::string spelling : {"node/", "node//", "node/.", "./node/"}) {
    SCOPED_TRACE(spelling);
    fs::remove_all(out);
    fs::create_directories(out / "node");
    auto staged = StagedFolder::Make((out / spelling).string(), ".bake-", {});
    ASSERT_TRUE(staged) << staged.error().Message();
    EXPECT_EQ(fs::path(staged->path()).parent_path().parent_path(), out);
    std::ofstream(staged->path() + "/node.ova") << "ova";
    auto published = staged->Publish();
    ASSERT_TRUE(published) << published.error().Message();
    EXPECT_EQ(TreeOf(out), (std::vector<std::string>{"node", "node/node.ova"}));
  }
}

// A target whose name is as long as a directory entry takes is staged and put in place, and the
// staging folder a killed run left for it is cleared by the next run.
TEST(StagedFolderTest, ATargetWithTheLongestNameIsStagedBesideIt) {
  platform::testing::TempDir dir("staged");
  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  const std::string name(NAME_MAX, 'n');
  const std::string target = (out / name).string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Killed once its folder is made: nothing of it is undone.
    auto staged = StagedFolder::Make(target, ".bake-", {});
    ::_exit(staged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the killed run could not stage";
  std::vector<std::string> reported;
  auto staged = StagedFolder::Make(
      target, ".bake-", [&](const std::string& path, const platform::errors::Status& st) {
        EXPECT_TRUE(st) << path;
        reported.push_back(path);
      });
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(fs::path(staged->path()).filename(), name);
  std::ofstream(staged->path() + "/node.ova") << "ova";
  auto published = staged->Publish();
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(TreeOf(out), (std::vector<std::string>{name, name + "/node.ova"}));
}

}  // namespace
}  // namespace pkg::file

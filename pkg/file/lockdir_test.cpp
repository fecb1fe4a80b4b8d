// Leftover working directories: what the next run clears and what it keeps.

#include "pkg/file/lockdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/testing.h"

namespace pkg::file {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Removed(const std::string& parent) {
  std::vector<std::string> removed;
  RemoveUnlockedDirs(parent, "run-", [&](const std::string& path, const platform::errors::Status& st) {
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
  for (const char* kept : {"run-locked", "run-longer-name", "run-linked", "run-a-file", "run-a-fifo", "elsewhere/keep"})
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::testing::TempDir dir("lockdir");
  const fs::path p = dir.path();
  fs::create_directories(p / "precious");
  std::ofstream(p / "precious" / "device") << "x";
  fs::create_directories(p / "run-killed" / "mount" / "dev");
  EXPECT_EXIT(
      {
        // A namespace of its own, so that the bind mount goes with this child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((p / "precious").c_str(), (p / "run-killed" / "mount" / "dev").c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
          std::_Exit(2);
        std::string reported;
        RemoveUnlockedDirs(p.string(), "run-", [&](const std::string&, const platform::errors::Status& st) {
          if (!st) reported = st.error().Message();
        });
        const bool kept = fs::exists(p / "precious" / "device") && fs::exists(p / "run-killed");
        std::_Exit(kept && reported.find("holds a mount point") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos) << missing.error().Message();

  // Another process holds the lock of a directory, then dies by SIGKILL.
  const std::string other = dir.path() + "/run-victim";
  fs::create_directories(other);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(other.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  const int probe = ::open(other.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(probe, 0);
  for (int i = 0; i < 500 && ::flock(probe, LOCK_EX | LOCK_NB) == 0; ++i) {
    ::flock(probe, LOCK_UN);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(probe);
  EXPECT_TRUE(Removed(dir.path()).empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(Removed(dir.path()), std::vector<std::string>{"run-victim"});
}

}  // namespace
}  // namespace pkg::file

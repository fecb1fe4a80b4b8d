#include "platform/filelock/filelock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::filelock {
namespace {

using namespace std::chrono_literals;

std::string TempPath(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("filelock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST(FileLock, CreatesFileWithMode) {
  auto path = TempPath("mode.lock");
  std::filesystem::remove(path);
  auto l = FileLock::Open(path, 0750);
  ASSERT_TRUE(l);
  auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::owner_all, std::filesystem::perms::owner_all);
  ASSERT_TRUE(l->LockWithTimeout(1s));
  EXPECT_TRUE(l->Locked());
  ASSERT_TRUE(l->Unlock());
  EXPECT_FALSE(l->Locked());
}

TEST(FileLock, TimesOutWhileAnotherProcessHoldsIt) {
  auto path = TempPath("held.lock");
  // The holder keeps the lock until told to let go (the end of `release`), however slowly the
  // waiter below gets going.
  int pipefd[2], release[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Of ours, it keeps only its ends of the pipes: a waiter abandoned by an earlier run may hold
    // the lock on a descriptor this child would otherwise share, and wait for itself for good.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipefd[1] && fd != release[0]) ::close(fd);
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
    char c = 'x';
    (void)!::write(pipefd[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(pipefd[1]);
  char c;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  auto l = FileLock::Open(path, 0644);
  ASSERT_TRUE(l);
  auto st = l->LockWithTimeout(200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timeout waiting for lock");
  EXPECT_TRUE(errors::Is(st.error(), ErrTimeout));

  // Once the holder exits, a new waiter gets the lock; the abandoned waiter released its own.
  ::close(release[1]);
  auto again = FileLock::Open(path, 0644);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->LockWithTimeout(10s));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
}

}  // namespace
}  // namespace platform::filelock

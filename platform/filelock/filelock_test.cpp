#include "platform/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fileio/fileio.h"
#include "platform/testing/testing.h"

extern char** environ;

namespace platform::filelock {
namespace {

using namespace std::chrono_literals;

// In a folder of this run, removed when it ends.
std::string TempPath(const char* name) {
  static platform::testing::TempDir dir("filelock");
  return dir.path() + "/" + name;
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

TEST(FileLock, TryLockTakesOnlyAFreeLock) {
  platform::testing::TempDir dir("filelock-try");
  const std::string path = dir.path() + "/try.lock";
  {
    platform::testing::LockHeldElsewhere other(path);
    ASSERT_TRUE(other.held());
    auto l = FileLock::Open(path, 0644);
    ASSERT_TRUE(l);
    auto taken = l->TryLock();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    EXPECT_FALSE(l->Locked());
  }
  {
    // A folder locked by another process is not taken either.
    const std::string folder = dir.path() + "/folder";
    std::filesystem::create_directory(folder);
    platform::testing::LockHeldElsewhere other(folder);
    ASSERT_TRUE(other.held());
    auto l = FileLock::OpenFolder(folder);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->TryLock().value_or(true), false);
  }
  auto a = FileLock::Open(path, 0644), b = FileLock::Open(path, 0644);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->TryLock().value_or(false), true);
  // Another open file of this same process is another holder.
  EXPECT_EQ(b->TryLock().value_or(true), false);
  ASSERT_TRUE(a->Unlock());
  EXPECT_EQ(b->TryLock().value_or(false), true);
}

TEST(FileLock, RefusesWhatIsNoLockFileOfOurs) {
  platform::testing::TempDir dir("filelock-refuse");
  const std::string d = dir.path();
  std::filesystem::create_directory(d + "/elsewhere");
  std::filesystem::create_symlink(d + "/elsewhere/planted", d + "/dangling.lock");
  std::ofstream(d + "/elsewhere/file") << "keep";
  std::filesystem::create_symlink(d + "/elsewhere/file", d + "/link.lock");
  ASSERT_EQ(::mkfifo((d + "/fifo.lock").c_str(), 0644), 0);
  std::filesystem::create_directory(d + "/folder.lock");
  struct Case {
    std::string name, message;
  };
  for (const auto& c : std::vector<Case>{
           {"dangling.lock", "open " + d + "/dangling.lock: is a symbolic link"},
           {"link.lock", "open " + d + "/link.lock: is a symbolic link"},
           {"fifo.lock", "open " + d + "/fifo.lock: not a regular file"},
           {"folder.lock", "open " + d + "/folder.lock: Is a directory"},
       }) {
    SCOPED_TRACE(c.name);
    auto l = FileLock::Open(d + "/" + c.name, 0644);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.message);
  }
  EXPECT_TRUE(errors::Is(FileLock::Open(d + "/link.lock", 0644).error(), fileio::ErrSymlink));
  // Nothing was made or changed where the links point.
  EXPECT_FALSE(std::filesystem::exists(d + "/elsewhere/planted"));
  EXPECT_EQ(fileio::ReadFile(d + "/elsewhere/file").value_or(""), "keep");

  auto folder = FileLock::OpenFolder(d + "/folder.lock");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->TryLock().value_or(false), true);
  EXPECT_TRUE(folder->Names(d + "/folder.lock"));
  std::filesystem::rename(d + "/folder.lock", d + "/moved");
  EXPECT_FALSE(folder->Names(d + "/folder.lock"));
  std::filesystem::create_symlink(d + "/moved", d + "/folder-link");
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"folder-link", "open " + d + "/folder-link: is a symbolic link"},
           {"elsewhere/file", "open " + d + "/elsewhere/file: not a directory"},
       }) {
    auto l = FileLock::OpenFolder(d + "/" + name);
    ASSERT_FALSE(l) << name;
    EXPECT_EQ(l.error().Message(), message);
  }
}

// A process that replaces itself hands its lock on: the new program holds it from the first
// moment, so nobody else can take it in between, and nothing it starts otherwise inherits it.
TEST(FileLock, HandedOnAcrossExec) {
  platform::testing::TempDir dir("filelock-handon");
  const std::string path = dir.path() + "/work.lock";
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::close(release[1]);
    auto lock = FileLock::Open(path, 0644);
    if (!lock || !lock->TryLock().value_or(false)) ::_exit(3);
    lock->HandOnAtExec("FILELOCK_TEST_FD");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& entry : ExecHandOver()) env.push_back(entry);
    env.push_back("FILELOCK_TEST_CHILD=" + path);
    env.push_back("FILELOCK_TEST_PIPES=" + std::to_string(report[1]) + "," +
                  std::to_string(release[0]));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=FileLockHandedOn.Child";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(4);
  }
  ::close(report[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, 'y') << "the new program did not hold the lock handed on";
  {
    auto other = FileLock::Open(path, 0644);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->TryLock().value_or(true), false);
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto after = FileLock::Open(path, 0644);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TryLock().value_or(false), true);
  ::close(report[0]);

  // A variable naming another file's descriptor hands nothing on: the lock is opened afresh, and
  // the variable is gone.
  const int foreign = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ::setenv("FILELOCK_TEST_FD", std::to_string(foreign).c_str(), 1);
  auto fresh = FileLock::OpenHandedOn("FILELOCK_TEST_FD", path, 0644);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::getenv("FILELOCK_TEST_FD"), nullptr);
  EXPECT_EQ(fresh->TryLock().value_or(true), false);  // `after` holds it
  ::close(foreign);
}

}  // namespace

// The program the test above replaces itself with: it reports whether it holds the lock.
TEST(FileLockHandedOn, Child) {
  const char* path = std::getenv("FILELOCK_TEST_CHILD");
  const char* pipes = std::getenv("FILELOCK_TEST_PIPES");
  if (!path || !pipes) GTEST_SKIP() << "run by FileLock.HandedOnAcrossExec";
  const int report = std::atoi(pipes), release = std::atoi(std::strchr(pipes, ',') + 1);
  auto lock = FileLock::OpenHandedOn("FILELOCK_TEST_FD", path, 0644);
  bool held = lock && std::getenv("FILELOCK_TEST_FD") == nullptr;
  if (held) {
    // Held already: another open of the file cannot take it, and this one takes it again.
    auto probe = FileLock::Open(path, 0644);
    held = probe && probe->TryLock().value_or(true) == false && lock->TryLock().value_or(false);
  }
  char c = held ? 'y' : 'n';
  (void)!::write(report, &c, 1);
  (void)!::read(release, &c, 1);
  ::_exit(held ? 0 : 5);
}

}  // namespace platform::filelock

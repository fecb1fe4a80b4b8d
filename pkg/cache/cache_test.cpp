#include "pkg/cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/errortypes/errortypes.h"
#include "platform/testing/testing.h"

namespace pkg::cache {
namespace {

namespace fs = std::filesystem;

// Works in a scratch working directory.
class ClearTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cwd_.ok()); }
  platform::testing::TempDir tmp_{"cache"};
  const std::string dir_ = tmp_.path();
  platform::testing::ScopedWorkingDirectory cwd_{dir_};
};

TEST_F(ClearTest, MissingFolderIsAnError) {
  auto st = Clear();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open cache: no such file or directory");
}

TEST_F(ClearTest, EmptiesTheFolderWithoutFollowingLinks) {
  fs::create_directory("cache");
  ASSERT_TRUE(Clear());
  EXPECT_TRUE(fs::is_empty("cache"));

  fs::create_directories("outside");
  std::ofstream("outside/keep") << "k";
  fs::create_directories("cache/partitions/nested");
  std::ofstream("cache/partitions/nested/root.img") << "img";
  std::ofstream(kRawDisk) << "disk";
  fs::create_directory_symlink(dir_ + "/outside", kMount);

  ASSERT_TRUE(Clear());
  EXPECT_TRUE(fs::is_directory("cache"));
  EXPECT_TRUE(fs::is_empty("cache"));
  EXPECT_TRUE(fs::exists("outside/keep"));
}

// A cache folder that is a link or no folder at all is refused whole: nothing where it points
// is removed.
TEST_F(ClearTest, ACacheFolderThatIsALinkIsRefused) {
  fs::create_directories("elsewhere/sub");
  std::ofstream("elsewhere/sub/keep") << "k";
  struct Row {
    std::function<void()> plant;
    std::string error;
  };
  const Row rows[] = {
      {[&] { fs::create_directory_symlink(dir_ + "/elsewhere", kFolder); }, "open cache: is a symbolic link"},
      {[&] { fs::create_symlink(dir_ + "/elsewhere/sub/keep", kFolder); }, "open cache: is a symbolic link"},
      {[&] { ASSERT_EQ(::mkfifo(kFolder, 0600), 0); }, "open cache: not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    fs::remove(kFolder);
    row.plant();
    auto st = Clear();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), row.error);
    EXPECT_TRUE(fs::exists("elsewhere/sub/keep"));
  }
}

// Whether another process can take the lock file at path now.
bool FreeForOthers(const std::string& path) {
  return platform::testing::RunShell("flock -n '" + path + "' true").status == 0;
}

class WorkFolderTest : public ClearTest {};

// One bake per working directory: a second one is told at once which directory another bake
// uses; the lock file is never one a link points to.
TEST_F(WorkFolderTest, LockedForOneBake) {
  const std::string second = dir_ + "/second";
  fs::create_directory(second);
  ASSERT_TRUE(LockWorkFolder());
  ASSERT_TRUE(LockWorkFolder());  // held already
  EXPECT_FALSE(FreeForOthers(dir_ + "/" + kWorkLock));
  {
    platform::testing::ScopedWorkingDirectory in(second);
    platform::testing::LockHeldElsewhere other(second + "/" + kWorkLock);
    ASSERT_TRUE(other.held());
    auto st = LockWorkFolder();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "another bake is using " + second);
    EXPECT_TRUE(platform::errors::Is(st.error(), pkg::errortypes::ErrFolderInUse));
  }
  {
    // Once the other lets go it is ours, and the first directory is given back.
    platform::testing::ScopedWorkingDirectory in(second);
    ASSERT_TRUE(LockWorkFolder());
    EXPECT_FALSE(FreeForOthers(second + "/" + kWorkLock));
    EXPECT_TRUE(FreeForOthers(dir_ + "/" + kWorkLock));
  }
  const std::string third = dir_ + "/third";
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_directory(third);
  fs::create_symlink(dir_ + "/elsewhere/planted", third + "/" + kWorkLock);
  platform::testing::ScopedWorkingDirectory in(third);
  auto st = LockWorkFolder();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error locking the working directory: open .bake.lock: is a symbolic link");
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/planted"));
}

// The lock file tells where its holder's log goes: what the holder gave, read back whole (the
// largest numbers too); a new holder's record replaces the last one's, and a holder that gave
// none leaves none from before.
TEST_F(WorkFolderTest, RecordsWhereItsHoldersLogGoes) {
  const std::string second = dir_ + "/second";
  fs::create_directory(second);
  EXPECT_EQ(HolderLog(), std::nullopt) << "no lock file yet";
  const FileID largest{static_cast<dev_t>(-1), static_cast<ino_t>(-1)};
  const std::optional<FileID> rows[] = {FileID{2049, 1234567}, largest, FileID{7, 9}, std::nullopt};
  for (const auto& log : rows) {
    SCOPED_TRACE(log ? std::to_string(log->ino) : "none");
    // Locking another folder lets this one go, so that the next row locks it anew.
    {
      platform::testing::ScopedWorkingDirectory in(second);
      ASSERT_TRUE(LockWorkFolder());
    }
    ASSERT_TRUE(LockWorkFolder(log));
    EXPECT_EQ(HolderLog(), log);
    ASSERT_TRUE(LockWorkFolder(FileID{1, 1}));  // held already: the record stays
    EXPECT_EQ(HolderLog(), log);
  }
}

// A record is its holder's only while the holder holds the directory: neither one a bake left
// behind as it ended nor one of a directory this process gave back names a holder's log.
TEST_F(WorkFolderTest, ARecordLeftBehindNamesNoHoldersLog) {
  ASSERT_TRUE(platform::testing::RunInChild([] { return bool(LockWorkFolder(FileID{2049, 77})); }).ok);
  EXPECT_EQ(HolderLog(), std::nullopt) << "left by a bake that ended";
  ASSERT_TRUE(LockWorkFolder(FileID{2049, 78}));
  ASSERT_EQ(HolderLog(), (FileID{2049, 78}));
  const std::string second = dir_ + "/second";
  fs::create_directory(second);
  {
    platform::testing::ScopedWorkingDirectory in(second);
    ASSERT_TRUE(LockWorkFolder(FileID{2049, 79}));
  }
  EXPECT_EQ(HolderLog(), std::nullopt) << "given back";
}

}  // namespace
}  // namespace pkg::cache

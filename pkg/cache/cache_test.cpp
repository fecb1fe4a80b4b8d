#include "pkg/cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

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

}  // namespace
}  // namespace pkg::cache

#include "pkg/cache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace pkg::cache

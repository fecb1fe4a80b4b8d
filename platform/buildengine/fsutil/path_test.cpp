#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform::buildengine::fsutil {
namespace {

namespace fs = std::filesystem;

TEST(ResolveInRootTest, FollowsLinksWithoutLeavingTheRoot) {
  char tmpl[] = "/tmp/resolve-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/real/dir");
  fs::create_symlink("/real", root + "/abs");             // absolute: taken from the root
  fs::create_symlink("../../../../real", root + "/up");   // climbs no higher than the root
  fs::create_symlink("dir", root + "/real/rel");
  fs::create_symlink("/etc/passwd", root + "/host");      // the host's file is not reached
  fs::create_symlink("loop", root + "/loop");
  struct Case {
    std::string path;
    bool follow_final;
    std::string want;
  };
  const Case cases[] = {
      {"/abs/dir/f", true, "/real/dir/f"},
      {"/up/dir", true, "/real/dir"},
      {"/real/rel/x", true, "/real/dir/x"},
      {"/real/rel", false, "/real/rel"},
      {"/real/rel", true, "/real/dir"},
      {"/host", true, "/etc/passwd"},
      {"/../../x", true, "/x"},
      {"/missing/../real", true, "/real"},
      {"/", true, ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveInRoot(root, c.path, c.follow_final);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, root + c.want) << c.path;
  }
  EXPECT_FALSE(ResolveInRoot(root, "/loop/x", true));
  fs::remove_all(root);
}

// Targets of every length a link takes are read whole, those at the edge of a read's first
// buffer too; what is no link is an error.
TEST(ReadLinkTest, ReadsTheWholeTarget) {
  char tmpl[] = "/tmp/readlink-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (size_t len : {1, 255, 256, 257, 1000, 4095}) {
    const std::string target(len, 't'), link = dir + "/l" + std::to_string(len);
    fs::create_symlink(target, link);
    auto got = ReadLink(link);
    ASSERT_TRUE(got) << len << ": " << got.error().Message();
    EXPECT_EQ(*got, target) << len;
  }
  auto file = ReadLink(dir);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Message().find("readlink " + dir + ": Invalid argument"), std::string::npos)
      << file.error().Message();
  fs::remove_all(dir);
}

// A folder's names come sorted; asked to refuse a link, a folder reached through a link at the
// last element, or a FIFO or file where the folder should be, is an error, not read.
TEST(ReadDirNamesTest, SortedNamesAndWhatIsRefused) {
  char tmpl[] = "/tmp/readdir-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fs::create_directory(dir + "/d");
  for (const char* n : {"b", "a", "c"}) fs::create_directory(dir + "/d/" + n);
  fs::create_directory_symlink("d", dir + "/link");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const std::vector<std::string> abc = {"a", "b", "c"};
  EXPECT_EQ(*ReadDirNames(dir + "/d"), abc);
  EXPECT_EQ(*ReadDirNames(dir + "/d", true), abc);
  EXPECT_EQ(*ReadDirNames(dir + "/link"), abc);
  for (const char* refused : {"/link", "/fifo", "/d/a/none"}) {
    auto got = ReadDirNames(dir + refused, true);
    EXPECT_FALSE(got) << refused;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::buildengine::fsutil

/*
 * Runs file steps through ApplyFileOp on real directories under /tmp and checks the resulting tree
 * with ordinary file system calls. The fixture builds a fresh root and a separate source tree for
 * each test, and its Apply helper passes both as inputs. Actions given in one call run in order on
 * the same root, so later ones build on earlier ones. Failures are checked too, some by the path
 * or system text in their message.
 */
#include "platform/buildengine/worker/fileop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::buildengine::worker {
namespace {

namespace fs = std::filesystem;
using namespace definition;

// Holds one temporary directory with "root", the tree being changed, and "src", the tree copied
// from; TearDown removes both together.
class FileOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileop-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ + "/root";
    src_ = dir_ + "/src";
    fs::create_directories(root_ + "/etc");
    fs::create_directories(src_ + "/tree/sub");
    fs::create_directories(root_ + "/existing");
    // Gives builder the user id 1000 and the different group id 1001, so a mix-up of the two would
    // show.
    std::ofstream(root_ + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\nbuilder:x:1000:1001::/h:/bin/sh\n";
    // Each file contains its own relative path.
    for (const char* f : {"tree/a.txt", "tree/b.txt", "tree/sub/c.txt", "tree/sub/d.log", "one"})
      std::ofstream(src_ + "/" + f) << f;
    // The target is absolute: followed by the host it would reach the host's /etc, resolved inside
    // the root it reaches root_/etc.
    fs::create_symlink("/etc", root_ + "/link-to-etc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  errors::Status Apply(std::vector<FileAction> actions) {
    // Input 0 is the root itself and input 1 the source tree, so copies from src_ must set input
    // to 1.
    return ApplyFileOp(root_, FileOp{0, std::move(actions)}, {root_, src_});
  }
  // A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks at a link itself rather than its target, and gives 0 when the path is missing.
  uint32_t Mode(const std::string& rel) {
    struct stat st;
    return lstat((root_ + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_, root_, src_;
};

TEST_F(FileOpTest, MakesDirectoriesAndFilesWithModesAndOwners) {
  // Only the user is named; the group is expected to come from builder's passwd entry.
  ChownOpt builder{UserOpt{std::string("builder")}, std::nullopt};
  ASSERT_TRUE(Apply({MkdirAction{"/a/b/c", 0750, true, builder}, MkfileAction{"/a/b/c/f", 0640, "data", builder},
                     MkdirAction{"/existing", 0700, false, {}}, MkfileAction{"/link-to-etc/hostname", 0644, "h\n", {}},
                     MkfileAction{"/a/b/c/f", 0600, "new", {}}}));
  // Parents made on the way get the action's mode as well, not a default.
  EXPECT_EQ(Mode("/a"), 0750u);
  EXPECT_EQ(Mode("/a/b/c"), 0750u);
  EXPECT_EQ(Mode("/existing"), 0755u);  // an existing directory is left as it is
  EXPECT_EQ(Read("/a/b/c/f"), "new");
  // The second write to the same file replaces both its data and its mode.
  EXPECT_EQ(Mode("/a/b/c/f"), 0600u);
  EXPECT_EQ(Read("/etc/hostname"), "h\n");  // through a link, inside the root
  struct stat st;
  ASSERT_EQ(0, stat((root_ + "/a/b/c").c_str(), &st));
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
}

// A file step writes files of the tree, never what a special file there stands for: the host's
// device behind a device node, or whoever reads a fifo (with no reader it would wait for good).
TEST_F(FileOpTest, MkfileRefusesWhatIsNotARegularFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the device node";
  ASSERT_EQ(0, mknod((root_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  ASSERT_EQ(0, mkfifo((root_ + "/fifo").c_str(), 0600));
  // A reader keeps an unfixed engine from blocking on the fifo: it would write into it instead.
  int reader = open((root_ + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The three paths cover a device, a fifo and a directory, all of which the type check must
  // refuse.
  for (const char* path : {"/null", "/fifo", "/existing"}) {
    auto st = Apply({MkfileAction{path, 0644, "data", {}}});
    ASSERT_FALSE(st) << path;
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(path)) << path;
  }
  char buf[8];
  // With no writer the read gives 0, and with a writer but no data it gives -1; only bytes that
  // arrived would be positive.
  EXPECT_LE(read(reader, buf, sizeof buf), 0);  // nothing was written into the fifo
  close(reader);
  struct stat st;
  ASSERT_EQ(0, lstat((root_ + "/null").c_str(), &st));
  // The node must still be a device, not replaced by a regular file.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileOpTest, RemovesWithAndWithoutWildcards) {
  ASSERT_TRUE(Apply({MkfileAction{"/etc/x.yaml", 0644, "", {}}, MkfileAction{"/etc/y.yaml", 0644, "", {}},
                     RmAction{"/etc/*.yaml", false, true}, RmAction{"/swapfile", true, false},
                     RmAction{"/existing", false, false}, RmAction{"/nothing/*.x", true, true}}));
  EXPECT_FALSE(fs::exists(root_ + "/etc/x.yaml"));
  EXPECT_FALSE(fs::exists(root_ + "/existing"));
  EXPECT_TRUE(fs::exists(root_ + "/etc/passwd"));
  auto missing = Apply({RmAction{"/swapfile", false, false}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("rm /swapfile: No such file"));
  auto link = Apply({RmAction{"/link-to-etc", false, false}});  // removes the link, not /etc
  ASSERT_TRUE(link);
  EXPECT_TRUE(fs::exists(root_ + "/etc/passwd"));
}

TEST_F(FileOpTest, CopiesLikeTheDestinationAsks) {
  auto copy = [](std::string src, std::string dest) {
    CopyAction c;
    // Selects src_ in the input list that Apply passes.
    c.input = 1;
    c.src = std::move(src);
    c.dest = std::move(dest);
    return c;
  };
  struct Case {
    CopyAction action;
    std::vector<std::string> want;  // paths that exist afterwards
  };
  // The contents of /tree go straight into /dst, so a.txt lands at /dst/a.txt and /dst/tree must
  // not appear.
  auto contents = copy("/tree", "/dst");
  contents.dir_contents_only = true;
  contents.create_dest_path = true;
  contents.exclude_patterns = {"sub/*.log"};
  auto into = copy("/tree", "/existing");
  // The trailing slash makes /deep/er a directory to copy into, so the tree keeps its name below
  // it.
  auto nested = copy("/tree", "/deep/er/");
  nested.create_dest_path = true;
  auto wild = copy("/tree/*.txt", "/txt/");
  wild.allow_wildcard = true;
  wild.create_dest_path = true;
  auto file_into = copy("/one", "/existing");
  auto renamed = copy("/one", "/renamed");
  const Case cases[] = {
      {contents, {"/dst/a.txt", "/dst/sub/c.txt"}},
      {into, {"/existing/tree/a.txt"}},
      {nested, {"/deep/er/tree/sub/c.txt"}},
      {wild, {"/txt/a.txt", "/txt/b.txt"}},
      {file_into, {"/existing/one"}},
      {renamed, {"/renamed"}},
  };
  // The cases share one root and run in order; each uses paths that do not disturb the others.
  for (const auto& c : cases) {
    auto st = Apply({c.action});
    ASSERT_TRUE(st) << c.action.src << " -> " << c.action.dest << ": " << st.error().Message();
    for (const auto& w : c.want) EXPECT_TRUE(fs::exists(root_ + w)) << w;
  }
  EXPECT_FALSE(fs::exists(root_ + "/dst/sub/d.log"));
  EXPECT_FALSE(fs::exists(root_ + "/dst/tree"));

  auto missing = Apply({copy("/nope", "/x")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("copy /nope"));
  // A wildcard without matches fails until allow_empty_wildcard is set too; then the step succeeds
  // without touching the destination.
  auto none = copy("/tree/*.none", "/x/");
  none.allow_wildcard = true;
  EXPECT_FALSE(Apply({none}));
  none.allow_empty_wildcard = true;
  EXPECT_TRUE(Apply({none}));
  // Without create_dest_path the missing parent directories are not made, so the copy has to fail.
  auto no_parent = Apply({copy("/one", "/no/such/dir/one")});
  EXPECT_FALSE(no_parent);
}

}  // namespace
}  // namespace platform::buildengine::worker

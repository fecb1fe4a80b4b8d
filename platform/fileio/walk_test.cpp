#include "platform/fileio/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "platform/testing/testing.h"

namespace platform::fileio {
namespace {

namespace fs = std::filesystem;

// Deeper than the walk keeps open, so that it climbs back through "..": every directory is left
// once, children before parents, with the paths the walk names.
TEST(TreeWalkTest, ClimbsBackThroughClosedDirectories) {
  platform::testing::TempDir tmp("walk");
  const std::string root = tmp.path() + "/root";
  std::string deep = root;
  for (std::size_t i = 0; i < TreeWalk::kMaxOpen * 2; ++i) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/leaf") << "x";
  fs::create_directories(root + "/other");

  std::vector<std::string> entered, left;
  auto walked = TreeWalk::Run(
      root,
      [&](const TreeWalk& walk, int, const std::string& name) -> platform::errors::Result<TreeWalk::Step> {
        entered.push_back(walk.PathOf(name));
        return name == "leaf" ? TreeWalk::Step::kNext : TreeWalk::Step::kDescend;
      },
      [&](const TreeWalk& walk, int, const std::string& name) -> platform::errors::Status {
        left.push_back(walk.PathOf(name));
        return {};
      });
  ASSERT_TRUE(walked) << walked.error().Message();
  EXPECT_FALSE(*walked);
  EXPECT_EQ(entered.size(), TreeWalk::kMaxOpen * 2 + 2);
  EXPECT_NE(std::find(entered.begin(), entered.end(), deep + "/leaf"), entered.end());
  ASSERT_EQ(left.size(), TreeWalk::kMaxOpen * 2 + 1);
  const auto deepest = std::find(left.begin(), left.end(), deep);
  const auto top = std::find(left.begin(), left.end(), root + "/d");
  ASSERT_NE(top, left.end());
  EXPECT_LT(deepest, top);
}

// A directory moved out of the tree while the walk is below it: the walk does not carry on in
// the directory it now climbs into.
TEST(TreeWalkTest, RefusesToClimbIntoADirectoryOtherThanTheOneItLeft) {
  platform::testing::TempDir tmp("walk");
  const std::string root = tmp.path() + "/root";
  std::string deep = root + "/a";
  for (std::size_t i = 0; i < TreeWalk::kMaxOpen * 2; ++i) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/leaf") << "x";
  fs::create_directories(tmp.path() + "/elsewhere");

  int left_after_move = 0;
  bool moved = false;
  auto walked = TreeWalk::Run(
      root,
      [&](const TreeWalk&, int, const std::string& name) -> platform::errors::Result<TreeWalk::Step> {
        if (name != "leaf") return TreeWalk::Step::kDescend;
        moved = std::rename((root + "/a").c_str(), (tmp.path() + "/elsewhere/a").c_str()) == 0;
        return TreeWalk::Step::kNext;
      },
      [&](const TreeWalk&, int, const std::string& name) -> platform::errors::Status {
        if (name == "a") ++left_after_move;
        return {};
      });
  ASSERT_TRUE(moved);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().Message(), root + "/a: moved while it was walked");
  EXPECT_EQ(left_after_move, 0);
}

TEST(TreeWalkTest, MissingRootAndLinkAtRoot) {
  platform::testing::TempDir tmp("walk");
  fs::create_directory_symlink(tmp.path(), tmp.path() + "/link");
  auto enter = [](const TreeWalk&, int, const std::string&) -> platform::errors::Result<TreeWalk::Step> {
    return TreeWalk::Step::kNext;
  };
  for (const std::string& root : {tmp.path() + "/missing", tmp.path() + "/link"}) {
    auto walked = TreeWalk::Run(root, enter);
    ASSERT_FALSE(walked) << root;
    EXPECT_TRUE(walked.error().Message().starts_with("open " + root + ": ")) << walked.error().Message();
  }
}

// Deeper than the open-file limit allows directories to be open at once (and than a recursion's
// stack would take), with paths longer than the system takes in one call: removed whole, by RemoveAll and by the tests' own temporary
// directories alike. Run in a child with a low limit.
TEST(RemoveAllTest, TreesDeeperThanTheOpenFileLimit) {
  constexpr int kDepth = 10000;
  static_assert(kDepth * 2 > PATH_MAX);
  for (const bool temp_dir : {false, true}) {
    SCOPED_TRACE(temp_dir ? "TempDir" : "RemoveAll");
    platform::testing::TempDir tmp("removeall", platform::testing::ScratchParent());
    std::optional<platform::testing::TempDir> inner;
    std::string root = tmp.path() + "/tree";
    if (temp_dir) {
      platform::testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
      inner.emplace("deep");
      root = inner->path();
    } else {
      ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    }
    ASSERT_TRUE(platform::testing::MakeDeepTree(root, kDepth));
    const auto run = platform::testing::RunInChild([&] {
      const rlimit low{256, 256};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
      if (temp_dir) {
        inner.reset();
        return true;
      }
      return RemoveAll(root).has_value();
    });
    EXPECT_TRUE(run.ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  }
}

// Links are removed, never followed: also one named with trailing slashes, which a call on the
// path would follow. A path ending in "." is refused before anything goes.
TEST(RemoveAllTest, LinksAreRemovedNotFollowed) {
  platform::testing::TempDir tmp("removeall");
  const std::string precious = tmp.path() + "/precious";
  fs::create_directories(precious + "/sub");
  std::ofstream(precious + "/sub/file") << "x";
  fs::create_directories(tmp.path() + "/tree/a");
  fs::create_directory_symlink(precious, tmp.path() + "/tree/a/link");
  for (const char* name : {"/link", "/link/", "/link//", "/tree"}) {
    if (std::string_view(name).starts_with("/link")) fs::create_directory_symlink(precious, tmp.path() + "/link");
    auto removed = RemoveAll(tmp.path() + name);
    ASSERT_TRUE(removed) << name << ": " << removed.error().Message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() + name))) << name;
    EXPECT_TRUE(fs::exists(precious + "/sub/file")) << name;
  }
  for (const char* name : {"/precious/sub/.", "/precious/."}) {
    auto refused = RemoveAll(tmp.path() + name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().Message(), "RemoveAll " + tmp.path() + name + ": invalid argument");
    EXPECT_TRUE(fs::exists(precious + "/sub/file")) << name;
  }
}

// A name ending in ".." no longer names the same directory once its last element is gone, so
// it is refused like one ending in "." (spelled with trailing slashes, relative, or through a
// link too, or before a NUL byte); a ".." inside the path resolves as usual. The root is refused
// in every spelling.
TEST(RemoveAllTest, ParentsAndTheRootAreRefused) {
  platform::testing::TempDir tmp("removeall");
  const std::string d = tmp.path() + "/d";
  const std::string precious = tmp.path() + "/precious";
  fs::create_directories(d + "/a/inner");
  fs::create_directories(d + "/b/inner");
  std::ofstream(d + "/keep") << "x";
  fs::create_directories(precious + "/sub");
  std::ofstream(precious + "/file") << "x";
  fs::create_directory_symlink(precious + "/sub", d + "/link");
  const auto intact = [&] {
    return fs::exists(d + "/a/inner") && fs::exists(d + "/b/inner") && fs::exists(d + "/keep") &&
           fs::exists(precious + "/file") && fs::exists(precious + "/sub");
  };
  // A NUL byte ends the name the system sees: after one, anything may follow.
  const std::string nul(1, '\0');
  const std::vector<std::string> refused = {d + "/a/..", d + "/a/../", d + "/a/..//", d + "/link/..",
                                            d + "/a/inner/../..", "a/..", "..", "../", "./..", "a/../..",
                                            d + "/a/.." + nul + "x", "a/.." + nul + "/b", ".." + nul, d + "/keep" + nul};
  for (const auto& name : refused) {
    platform::testing::ScopedWorkingDirectory cwd(d);
    auto removed = RemoveAll(name);
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error().Message(),
              "RemoveAll " + platform::gocompat::QuoteIfUnprintable(name) + ": invalid argument");
    ASSERT_TRUE(intact()) << name;
  }

  auto removed = RemoveAll(d + "/a/../b");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(fs::exists(d + "/b"));
  EXPECT_TRUE(fs::exists(d + "/a/inner"));
  EXPECT_TRUE(fs::exists(d + "/keep"));

  // The root, inside a directory made the root of a child (nothing outside it is at stake).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the root directory";
  const std::string jail = tmp.path() + "/jail";
  fs::create_directories(jail + "/sub");
  std::ofstream(jail + "/file") << "x";
  const auto run = platform::testing::RunInChild([&] {
    if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) return false;
    for (const std::string& name : std::vector<std::string>{"/", "//", "/..", "/../", "..", "/sub/..", "/sub/../..", std::string("/\0sub", 5)}) {
      auto st = RemoveAll(name);
      if (st || st.error().Message() !=
                    "RemoveAll " + platform::gocompat::QuoteIfUnprintable(name) + ": invalid argument")
        return false;
    }
    return true;
  });
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(fs::exists(jail + "/file"));
  EXPECT_TRUE(fs::exists(jail + "/sub"));
}

// A directory of the tree swapped with a link to a directory outside it, over and over, while the
// tree goes: whatever RemoveAll reports, nothing outside the tree is removed.
TEST(RemoveAllTest, ADirectorySwappedForALinkMidWalkLeavesItsTargetAlone) {
  platform::testing::TempDir tmp("removeall", platform::testing::ScratchParent());
  const std::string precious = tmp.path() + "/precious";
  fs::create_directories(precious + "/sub");
  std::ofstream(precious + "/sub/file") << "x";
  std::ofstream(precious + "/file") << "x";
  const std::string staged = tmp.path() + "/staged";
  for (int round = 0; round < 200; ++round) {
    const std::string tree = tmp.path() + "/tree";
    fs::create_directories(tree + "/swap/inner");
    for (int i = 0; i < 20; ++i) std::ofstream(tree + "/swap/f" + std::to_string(i)) << "x";
    for (int i = 0; i < 5; ++i) fs::create_directories(tree + "/d" + std::to_string(i));
    fs::remove(staged);
    fs::create_directory_symlink(precious, staged);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done.load() &&
             ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, (tree + "/swap").c_str(), RENAME_EXCHANGE) == 0) {
      }
    });
    static_cast<void>(RemoveAll(tree));
    done = true;
    swapper.join();
    ASSERT_TRUE(fs::exists(precious + "/sub/file")) << round;
    ASSERT_TRUE(fs::exists(precious + "/file")) << round;
    fs::remove_all(tree);
    if (!fs::is_symlink(fs::symlink_status(staged))) fs::remove_all(staged);
  }
}

// A staged folder takes the place of nothing or of an empty folder, never of anything else: a
// folder with files, a file, or a link (not followed) stay as they were, and so does the staged
// folder. A FIFO and a link inside the staged folder are moved with it, not opened.
TEST(PublishFolderTest, ReplacesOnlyNothingOrAnEmptyFolder) {
  platform::testing::TempDir tmp("publish");
  const std::string d = tmp.path();
  fs::create_directory(d + "/elsewhere");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // what stands at the target first
    std::string error;                             // "" when the folder is published
  };
  const std::vector<Case> cases = {
      {"absent", [](const std::string&) {}, ""},
      {"empty folder", [](const std::string& t) { fs::create_directory(t); }, ""},
      {"folder with a file",
       [](const std::string& t) {
         fs::create_directory(t);
         std::ofstream(t + "/earlier.ova") << "earlier";
       },
       "directory not empty"},
      {"file", [](const std::string& t) { std::ofstream(t) << "earlier"; }, "not a directory"},
      {"link to an empty folder",
       [&](const std::string& t) { fs::create_directory_symlink(d + "/elsewhere", t); },
       "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staged = d + "/.out.stage/" + c.name, target = d + "/" + c.name;
    fs::create_directories(staged + "/sub");
    std::ofstream(staged + "/image.ova") << "new";
    std::ofstream(staged + "/sub/kernel_config") << "cfg";
    ASSERT_EQ(::mkfifo((staged + "/fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", staged + "/link");
    c.make(target);
    auto st = PublishFolder(staged, target);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_EQ(ReadFile(target + "/image.ova").value_or(""), "new");
      EXPECT_EQ(ReadFile(target + "/sub/kernel_config").value_or(""), "cfg");
      EXPECT_TRUE(fs::is_fifo(target + "/fifo"));
      EXPECT_EQ(fs::read_symlink(target + "/link"), "/dev/zero");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "rename " + staged + " " + target + ": " + c.error);
    EXPECT_EQ(ReadFile(staged + "/image.ova").value_or(""), "new");
    EXPECT_FALSE(fs::exists(d + "/elsewhere/image.ova"));
  }
  EXPECT_EQ(ReadFile(d + "/folder with a file/earlier.ova").value_or(""), "earlier");
  EXPECT_EQ(ReadFile(d + "/file").value_or(""), "earlier");
  EXPECT_TRUE(fs::is_symlink(d + "/link to an empty folder"));

  auto missing = PublishFolder(d + "/nothing-staged", d + "/target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + d + "/nothing-staged: no such file or directory");
  EXPECT_FALSE(fs::exists(d + "/target"));
}

}  // namespace
}  // namespace platform::fileio

/*
 * Walks real directory trees with TreeWalk::Run and records what its callbacks see. The first
 * callback gets each entry and decides whether to descend or go on; the second, which may be
 * omitted, is called when a directory is left. Two tests nest directories to twice kMaxOpen, so
 * the way back up cannot rely on directories that are still open. The last one covers roots that
 * cannot be opened.
 */
#include "pkg/file/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace pkg::file {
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
  // A sibling at the top level is found only if the walk handles the root's remaining entries too,
  // whichever of the two comes first.
  fs::create_directories(root + "/other");

  std::vector<std::string> entered, left;
  auto walked = TreeWalk::Run(
      root,
      [&](const TreeWalk& walk, int, const std::string& name) -> platform::errors::Result<TreeWalk::Step> {
        entered.push_back(walk.PathOf(name));
        // The leaf is the one file in the tree, so every other name can be descended into.
        return name == "leaf" ? TreeWalk::Step::kNext : TreeWalk::Step::kDescend;
      },
      [&](const TreeWalk& walk, int, const std::string& name) -> platform::errors::Status {
        left.push_back(walk.PathOf(name));
        return {};
      });
  ASSERT_TRUE(walked) << walked.error().Message();
  EXPECT_FALSE(*walked);
  // The root is not passed to the callbacks. Entered are the chain of "d" directories, "other" and
  // the leaf, hence plus 2; the leaf is never left, hence plus 1 below. A kMaxOpen of 8 would give
  // 18 and 17.
  EXPECT_EQ(entered.size(), TreeWalk::kMaxOpen * 2 + 2);
  EXPECT_NE(std::find(entered.begin(), entered.end(), deep + "/leaf"), entered.end());
  ASSERT_EQ(left.size(), TreeWalk::kMaxOpen * 2 + 1);
  const auto deepest = std::find(left.begin(), left.end(), deep);
  const auto top = std::find(left.begin(), left.end(), root + "/d");
  ASSERT_NE(top, left.end());
  // This also fails if the deepest directory was never left, since the end iterator is not less
  // than any position.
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
        // The move happens at the deepest point. Everything below "a" keeps its parents, so the
        // climb goes well until "..", taken from "a", leads to "elsewhere" instead of the root.
        moved = std::rename((root + "/a").c_str(), (tmp.path() + "/elsewhere/a").c_str()) == 0;
        return TreeWalk::Step::kNext;
      },
      [&](const TreeWalk&, int, const std::string& name) -> platform::errors::Status {
        if (name == "a") ++left_after_move;
        return {};
      });
  // Had the rename failed, the walk would have met an unchanged tree and the checks below would
  // prove nothing.
  ASSERT_TRUE(moved);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().Message(), root + "/a: moved while it was walked");
  // The error must come before "a" is reported as left, so a callback that acts on the name cannot
  // run in the wrong directory.
  EXPECT_EQ(left_after_move, 0);
}

TEST(TreeWalkTest, MissingRootAndLinkAtRoot) {
  platform::testing::TempDir tmp("walk");
  // The link leads to a directory that exists, so following it would succeed; the expected error
  // shows that a root that is a link is not followed.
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

}  // namespace
}  // namespace pkg::file

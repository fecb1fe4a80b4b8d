/*
 * Runs the copying snapshotter through one life cycle on a real temporary directory: prepare,
 * write, commit, branch a child, view, reopen and remove. The steps build on each other, so their
 * order matters.
 */
#include "platform/buildengine/snapshot/native.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform::buildengine::snapshot {
namespace {

namespace fs = std::filesystem;

TEST(NativeSnapshotterTest, PreparedSnapshotsAreCopiesOfTheirParent) {
  char tmpl[] = "/tmp/native-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  auto sn = NativeSnapshotter::Open(root);
  ASSERT_TRUE(sn) << sn.error().Message();

  auto m = (*sn)->Prepare("k1", "");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].type, "bind");
  std::string dir = (*m)[0].source;
  std::ofstream(dir + "/f") << "one";
  ASSERT_TRUE((*sn)->Commit("s1", "k1"));
  // Commit moved the directory, so the path Prepare returned is gone.
  EXPECT_FALSE(fs::exists(dir));

  auto child = (*sn)->Prepare("k2", "s1");
  ASSERT_TRUE(child);
  std::string cdir = (*child)[0].source;
  std::ofstream(cdir + "/f") << "two";
  ASSERT_TRUE((*sn)->Commit("s2", "k2"));

  auto v1 = (*sn)->View("s1");
  ASSERT_TRUE(v1);
  EXPECT_EQ((*v1)[0].options, (std::vector<std::string>{"rbind", "ro"}));
  std::ifstream in((*v1)[0].source + "/f");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "one");  // the parent is untouched by its child
  EXPECT_EQ(*(*sn)->List(), (std::vector<std::string>{"s1", "s2"}));

  // Refused in turn: a parent that was never committed, a key containing a slash, and a key that
  // is no longer active because it was committed as s1.
  EXPECT_FALSE((*sn)->Prepare("k3", "nope"));
  EXPECT_FALSE((*sn)->Prepare("../x", ""));
  EXPECT_FALSE((*sn)->View("k1"));

  // Reopening drops active snapshots an earlier process left behind.
  ASSERT_TRUE((*sn)->Prepare("left", ""));
  // Destroys the first snapshotter, and its hold on the root with it, before the second Open
  // decides whether old active snapshots may go.
  sn->reset();
  auto again = NativeSnapshotter::Open(root);
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(root + "/active/left"));
  ASSERT_TRUE((*again)->Remove("s1"));
  EXPECT_EQ(*(*again)->List(), (std::vector<std::string>{"s2"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::buildengine::snapshot

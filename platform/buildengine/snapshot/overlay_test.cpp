// The snapshotter contract, checked for every snapshotter on real mounts, and what only the
// layering ones promise: no copy of the parent, and a flattened chain that keeps its tree.

#include "platform/buildengine/snapshot/overlay.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/buildengine/fsutil/testuserns.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/snapshot/native.h"
#include "platform/testing/full_fs.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace platform::buildengine::snapshot {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SnapshotterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/snapshotter-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/mnt");
    auto sn = Open();
    ASSERT_TRUE(sn) << sn.error().Message();
    sn_ = std::move(*sn);
  }
  void TearDown() override {
    sn_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  errors::Result<std::unique_ptr<Snapshotter>> Open() {
    const std::string& name = GetParam();
    std::string root = dir_ + "/" + name;
    if (name == "native") {
      auto s = NativeSnapshotter::Open(root);
      if (!s) return errors::Fail(s.error());
      return std::unique_ptr<Snapshotter>(std::move(*s));
    }
    auto driver = name == "overlayfs" ? OverlayDriver::Kernel : OverlayDriver::Fuse;
    if (auto st = ProbeOverlay(dir_, driver); !st) return errors::Fail(st.error());
    auto s = OverlaySnapshotter::Open(root, driver);
    if (!s) return errors::Fail(s.error());
    return std::unique_ptr<Snapshotter>(std::move(*s));
  }

  /// Prepares key on parent, lets fn change the mounted tree and commits it as name.
  void Step(const std::string& name, const std::string& parent,
            const std::function<void(const std::string&)>& fn) {
    std::string key = name + "-active";
    auto m = sn_->Prepare(key, parent);
    ASSERT_TRUE(m) << m.error().Message();
    {
      auto t = MountedTree::Mount(*m, dir_ + "/mnt");
      ASSERT_TRUE(t) << t.error().Message();
      fn(t->Path());
    }
    auto st = sn_->Commit(name, key);
    ASSERT_TRUE(st) << st.error().Message();
  }

  /// Every entry of a committed snapshot: path, type and mode, owner, size or target, content.
  std::string Describe(const std::string& name) {
    auto v = sn_->View(name);
    EXPECT_TRUE(v) << v.error().Message();
    if (!v) return "";
    auto t = MountedTree::Mount(*v, dir_ + "/mnt");
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return "";
    std::string out;
    auto st = fsutil::Walk(
        t->Path(),
        [&](const std::string& rel, const struct stat& s) -> errors::Result<fsutil::WalkAction> {
          std::string p = t->Path() + "/" + rel;
          out += fmt::format("{} {:o} {}:{} nlink={}", rel, s.st_mode, s.st_uid, s.st_gid,
                             S_ISDIR(s.st_mode) ? 0 : s.st_nlink);
          if (S_ISREG(s.st_mode)) out += " " + ReadFile(p);
          if (S_ISLNK(s.st_mode)) out += " -> " + fs::read_symlink(p).string();
          if (S_ISCHR(s.st_mode)) out += fmt::format(" {}:{}", major(s.st_rdev), minor(s.st_rdev));
          char cap[64];
          ssize_t n = lgetxattr(p.c_str(), "security.capability", cap, sizeof cap);
          if (n > 0) out += fmt::format(" cap={}", n);
          out += "\n";
          return fsutil::WalkAction::Continue;
        });
    EXPECT_TRUE(st);
    return out;
  }

  std::string dir_;
  std::unique_ptr<Snapshotter> sn_;
};

TEST_P(SnapshotterTest, ChildrenChangeTheirOwnTreeOnlyAndKeepEveryKindOfEntry) {
  Step("base", "", [](const std::string& root) {
    fs::create_directories(root + "/etc/conf.d");
    std::ofstream(root + "/etc/conf.d/a") << "a";
    std::ofstream(root + "/etc/keep") << "keep";
    std::ofstream(root + "/bin-ping") << "ping";
    std::ofstream(root + "/tool") << "tool";
    const char cap[] =
        "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00";
    ASSERT_EQ(
        0, setxattr((root + "/bin-ping").c_str(), "security.capability", cap, sizeof cap - 1, 0));
    ASSERT_EQ(0, link((root + "/bin-ping").c_str(), (root + "/bin-ping6").c_str()));
    ASSERT_EQ(0, mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, chmod((root + "/null").c_str(), 0666));
    fs::create_symlink("etc/keep", root + "/link");
    ASSERT_EQ(0, lchown((root + "/etc/keep").c_str(), 1000, 1001));
  });
  std::string base = Describe("base");
  Step("child", "base", [](const std::string& root) {
    fs::remove_all(root + "/etc/conf.d");          // a directory of the parent goes...
    fs::create_directories(root + "/etc/conf.d");  // ...and comes back empty
    std::ofstream(root + "/etc/conf.d/b") << "b";
    fs::remove(root + "/null");
    std::ofstream(root + "/etc/keep", std::ios::app) << "+child";
    // (Files with several names have a test of their own.)
    ASSERT_EQ(0, chmod((root + "/tool").c_str(), 04755));
  });
  EXPECT_EQ(Describe("base"), base);
  std::string child = Describe("child");
  EXPECT_NE(child.find("etc/conf.d/b 100644 0:0 nlink=1 b\n"), std::string::npos) << child;
  EXPECT_EQ(child.find("etc/conf.d/a"), std::string::npos) << child;
  EXPECT_EQ(child.find("null"), std::string::npos) << child;
  EXPECT_NE(child.find("etc/keep 100644 1000:1001 nlink=1 keep+child\n"), std::string::npos)
      << child;
  EXPECT_NE(child.find("tool 104755 0:0 nlink=1 tool\n"), std::string::npos) << child;
  EXPECT_NE(child.find("bin-ping6 100644 0:0 nlink=2 ping cap=20\n"), std::string::npos) << child;
  EXPECT_NE(base.find("bin-ping6 100644 0:0 nlink=2 ping cap=20\n"), std::string::npos) << base;
  EXPECT_NE(base.find("null 20666 0:0 nlink=1 1:3\n"), std::string::npos) << base;
  EXPECT_NE(base.find("link 120777 0:0 nlink=1 -> etc/keep\n"), std::string::npos) << base;

  // A grandchild sees both layers; the list holds the committed snapshots only.
  Step("grandchild", "child",
       [](const std::string& root) { std::ofstream(root + "/new") << "new"; });
  std::string gc = Describe("grandchild");
  EXPECT_EQ(gc.substr(0, gc.find("new ")) + gc.substr(gc.find("nlink=1 new\n") + 12), child);
  auto list = sn_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"base", "child", "grandchild"}));

  EXPECT_FALSE(sn_->Prepare("x", "missing"));
  EXPECT_FALSE(sn_->Prepare("../x", ""));
  EXPECT_FALSE(sn_->View("missing"));
  EXPECT_FALSE(sn_->Commit("base", "nothing-active"));

  // Reopening drops the active snapshots of an earlier process, not the committed ones.
  ASSERT_TRUE(sn_->Prepare("left", "base"));
  sn_.reset();
  auto again = Open();
  ASSERT_TRUE(again) << again.error().Message();
  sn_ = std::move(*again);
  EXPECT_EQ(Describe("grandchild"), gc);
  EXPECT_TRUE(sn_->Prepare("left", "base"));
  ASSERT_TRUE(sn_->Remove("left"));
  for (const auto& n : {"grandchild", "child", "base"}) ASSERT_TRUE(sn_->Remove(n));
  EXPECT_TRUE(sn_->List()->empty());
}

/// Every non-directory of a committed snapshot with its mode and content, and for each name of a
/// file with several the first name of that file; directories with their modification times.
std::string DescribeLinks(const std::string& name, Snapshotter& sn, const std::string& mnt) {
  auto v = sn.View(name);
  EXPECT_TRUE(v) << v.error().Message();
  if (!v) return "";
  auto tree = MountedTree::Mount(*v, mnt);
  EXPECT_TRUE(tree) << tree.error().Message();
  if (!tree) return "";
  std::string out;
  std::map<std::pair<dev_t, ino_t>, std::string> first;
  auto st = fsutil::Walk(
      tree->Path(),
      [&](const std::string& rel, const struct stat& s) -> errors::Result<fsutil::WalkAction> {
        if (S_ISDIR(s.st_mode)) {
          char attr[64];
          ssize_t n = lgetxattr((tree->Path() + "/" + rel).c_str(), "user.note", attr, sizeof attr);
          out += fmt::format("{}/ {:o} {}:{} {}.{}{}\n", rel, s.st_mode & 07777, s.st_uid, s.st_gid,
                             s.st_mtim.tv_sec, s.st_mtim.tv_nsec,
                             n > 0 ? " note=" + std::string(attr, static_cast<size_t>(n)) : "");
          return fsutil::WalkAction::Continue;
        }
        out +=
            fmt::format("{} {:o} {}", rel, s.st_mode & 07777, ReadFile(tree->Path() + "/" + rel));
        if (s.st_nlink > 1)
          out += " =" + first.emplace(std::pair{s.st_dev, s.st_ino}, rel).first->second;
        out += "\n";
        return fsutil::WalkAction::Continue;
      });
  EXPECT_TRUE(st);
  return out;
}

// What a real file system does when one name of a file with several is changed: every name
// sees the change. The layering snapshotters copy the changed name up, away from the others,
// and must bring them together again. The table: a base of files with several names, a child
// that changes them in every way, what the child's tree must then be.
namespace linked {

const struct timespec kFixed[2] = {{1000000000, 0}, {1000000000, 0}};

void Append(const std::string& path, const char* text) {
  std::ofstream(path, std::ios::app) << text;
}

/// text without its line of r2.
std::string Filter(std::string text) {
  if (size_t at = text.find("\nr2 "); at != std::string::npos)
    text.erase(at + 1, text.find('\n', at + 1) - at);
  return text;
}

void MakeBase(const std::string& root) {
  for (const char* d : {"d", "e", "gone", "g", "opq", "sl", "h"})
    fs::create_directories(root + "/" + d);
  for (const auto& [file, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a", {"b", "d/c"}},             // appended to through a
           {"p", {"q"}},                    // p replaced by a new file
           {"m", {"n"}},                    // m renamed to z
           {"s", {"t"}},                    // mode changed through s
           {"x", {"y"}},                    // untouched
           {"w3", {"gone/w1", "gone/w2"}},  // two names removed with their directory, one written
           {"e2", {"e/e1"}},                // written through e2: e/e1 follows, e keeps its times
           {"k1", {"k2"}},                  // a further name made in the step
           {"u1", {"u2"}},                  // written through both names
           {"v1", {"g/v2"}},                // the same in two directories
           {"o2", {"opq/o1"}},              // o1's directory emptied and made again, o2 written
           {"f2", {"sl/f1"}},               // f1's directory replaced by a link to a directory
           {"r1", {"r2"}},                  // written through r1, then r1 removed
           {"h/h1", {"h/h2"}},              // untouched, in a directory that gets a new entry
       }) {
    std::ofstream(root + "/" + file) << file;
    for (const auto& n : names)
      ASSERT_EQ(0, link((root + "/" + file).c_str(), (root + "/" + n).c_str())) << n;
  }
  // The directory of a name that is linked again has an owner, mode and attribute of its own.
  ASSERT_EQ(0, lchown((root + "/e").c_str(), 1000, 1001));
  ASSERT_EQ(0, chmod((root + "/e").c_str(), 02750));
  ASSERT_EQ(0, lsetxattr((root + "/e").c_str(), "user.note", "kept", 4, 0));
  for (const char* dir : {"d", "e", "g", "gone", "."})
    ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/" + dir).c_str(), kFixed, 0)) << dir;
}

void Change(const std::string& root) {
  Append(root + "/a", "+");
  ASSERT_EQ(0, unlink((root + "/p").c_str()));
  std::ofstream(root + "/p") << "new";
  ASSERT_EQ(0, rename((root + "/m").c_str(), (root + "/z").c_str()));
  ASSERT_EQ(0, chmod((root + "/s").c_str(), 0700));
  fs::remove_all(root + "/gone");
  Append(root + "/w3", "+");
  Append(root + "/e2", "+");
  ASSERT_EQ(0, link((root + "/k1").c_str(), (root + "/k3").c_str()));
  // fuse-overlayfs may write a copy per name: the later write is told by its time, so the
  // second name is written a tick of the file system's coarse clock later.
  Append(root + "/u1", "+");
  Append(root + "/v1", "+");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Append(root + "/u2", "*");
  Append(root + "/g/v2", "*");
  // (fuse-overlayfs gives a directory the current time when it copies an entry of it up.)
  ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/g").c_str(), kFixed, 0));
  fs::remove_all(root + "/opq");
  fs::create_directories(root + "/opq");
  ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/opq").c_str(), kFixed, 0));
  Append(root + "/o2", "+");
  fs::remove_all(root + "/sl");
  fs::create_directory_symlink("d", root + "/sl");
  Append(root + "/f2", "+");
  Append(root + "/r1", "+");
  ASSERT_EQ(0, unlink((root + "/r1").c_str()));
  std::ofstream(root + "/h/new") << "new";
  ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/h").c_str(), kFixed, 0));
}

/// The child's tree as DescribeLinks shows it. fuse-overlayfs sometimes drops what was written
/// through a name when that name is removed (the other name shows the old file already while
/// the step runs): r2 is left out for it.
std::string Want(const std::string& snapshotter) {
  std::string want =
      "a 644 a+ =a\n"
      "b 644 a+ =a\n"
      "d/ 755 0:0 1000000000.0\n"
      "d/c 644 a+ =a\n"
      "e/ 2750 1000:1001 1000000000.0 note=kept\n"
      "e/e1 644 e2+ =e/e1\n"
      "e2 644 e2+ =e/e1\n"
      "f2 644 f2+\n"
      "g/ 755 0:0 1000000000.0\n"
      "g/v2 644 v1+* =g/v2\n"
      "h/ 755 0:0 1000000000.0\n"
      "h/h1 644 h/h1 =h/h1\n"
      "h/h2 644 h/h1 =h/h1\n"
      "h/new 644 new\n"
      "k1 644 k1 =k1\n"
      "k2 644 k1 =k1\n"
      "k3 644 k1 =k1\n"
      "n 644 m =n\n"
      "o2 644 o2+\n"
      "opq/ 755 0:0 1000000000.0\n"
      "p 644 new\n"
      "q 644 p\n"
      "r2 644 r1+\n"
      "s 700 s =s\n"
      "sl 777 \n"
      "t 700 s =s\n"
      "u1 644 u1+* =u1\n"
      "u2 644 u1+* =u1\n"
      "v1 644 v1+* =g/v2\n"
      "w3 644 w3+\n"
      "x 644 x =x\n"
      "y 644 x =x\n"
      "z 644 m =n\n";
  return snapshotter == "fuse-overlayfs" ? Filter(want) : want;
}

}  // namespace linked

TEST_P(SnapshotterTest, EveryNameOfAFileFollowsAChangeMadeThroughOne) {
  Step("base", "", linked::MakeBase);
  Step("child", "base", linked::Change);
  auto described = [&](const std::string& name) {
    std::string d = DescribeLinks(name, *sn_, dir_ + "/mnt");
    return GetParam() == "fuse-overlayfs" ? linked::Filter(d) : d;
  };
  EXPECT_EQ(described("child"), linked::Want(GetParam()));
  // A grandchild that changes nothing keeps all of it; the parent is as it was.
  Step("grandchild", "child", [](const std::string&) {});
  EXPECT_EQ(described("grandchild"), linked::Want(GetParam()));
  EXPECT_NE(DescribeLinks("base", *sn_, dir_ + "/mnt").find("b 644 a =a\n"), std::string::npos);
}

TEST_P(SnapshotterTest, LayeringSnapshottersNeverCopyTheParentAndFlattenLongChains) {
  auto* ov = dynamic_cast<OverlaySnapshotter*>(sn_.get());
  if (!ov) GTEST_SKIP() << "a copying snapshotter";
  Step("s0", "", [](const std::string& root) {
    std::ofstream(root + "/big", std::ios::binary) << std::string(1 << 20, 'x');
    fs::create_directories(root + "/d");
  });
  // A prepared child holds nothing of its own until it is written to.
  auto m = sn_->Prepare("probe", "s0");
  ASSERT_TRUE(m);
  EXPECT_TRUE(fs::is_empty(dir_ + "/" + GetParam() + "/active/probe/fs"));
  ASSERT_TRUE(sn_->Remove("probe"));

  std::string parent = "s0";
  size_t longest = 1;
  bool flattened = false;
  for (int i = 1; i < 200 && !flattened; ++i) {
    std::string name = fmt::format("s{}", i);
    Step(name, parent,
         [&](const std::string& root) { std::ofstream(root + "/d/" + std::to_string(i)) << i; });
    auto n = ov->ChainLength(name);
    ASSERT_TRUE(n);
    flattened = *n < longest;
    longest = std::max(longest, *n);
    parent = name;
  }
  ASSERT_TRUE(flattened) << "the chain never flattened";
  EXPECT_GT(longest, 20u);
  // Nothing was lost on the way: every step's file and the first layer's data are there.
  std::string tree = Describe(parent);
  for (size_t i = 1; i <= longest; ++i)
    EXPECT_NE(tree.find(fmt::format("d/{} ", i)), std::string::npos) << i;
  EXPECT_NE(tree.find("big 100644 0:0 nlink=1 xxxx"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(All, SnapshotterTest,
                         ::testing::Values("native", "overlayfs", "fuse-overlayfs"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::erase(n, '-');
                           return n;
                         });

// A step's overlay is mounted while the mount of the step before, whose upper directory is one
// of its lower ones now, is still on its way out (a container's ended namespace lets go of it a
// moment late): the mount waits for it.
TEST_P(SnapshotterTest, ACommitThatCannotLinkItsLayerLeavesNoSnapshot) {
  if (GetParam() == "native") GTEST_SKIP() << "no short links";
  const std::string l = dir_ + "/" + GetParam() + "/l";
  ASSERT_TRUE(sn_->Prepare("k", ""));
  fs::rename(l, l + ".away");
  std::ofstream(l) << "in the way";
  EXPECT_FALSE(sn_->Commit("one", "k"));
  EXPECT_FALSE(sn_->Exists("one")) << "a snapshot without its short link";
  fs::remove(l);
  fs::rename(l + ".away", l);
  auto st = sn_->Commit("one", "k");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sn_->Exists("one"));
  EXPECT_TRUE(sn_->View("one"));
}

// A snapshot's record that its file system cannot take fails the commit with the reason and
// leaves no snapshot; with room again the commit succeeds.
TEST(OverlayCommit, ARecordThatCannotBeWrittenLeavesNoSnapshot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::testing::TempDir tmp("overlay-full");
  platform::testing::FullFileSystem full(tmp.path());
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  ASSERT_TRUE(full.LeaveRoom(8 * full.page()));
  auto sn = OverlaySnapshotter::Open(full.path() + "/root", OverlayDriver::Kernel);
  ASSERT_TRUE(sn) << sn.error().Message();
  ASSERT_TRUE((*sn)->Prepare("k", ""));
  ASSERT_TRUE(full.LeaveRoom(0));
  auto refused = (*sn)->Commit("one", "k");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with("/link: no space left on device"))
      << refused.error().Message();
  EXPECT_FALSE((*sn)->Exists("one"));
  ASSERT_TRUE(full.LeaveRoom(full.page()));
  auto st = (*sn)->Commit("one", "k");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE((*sn)->Exists("one"));
}

TEST(OverlayMount, WaitsForALowerDirectoryStillInUseAsAnUpperOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The mounts are this test's own: a namespace another run makes meanwhile holds no copy of the
  // detached overlay for longer than the wait.
  (void)platform::testing::EnterPrivateMountNamespace();
  char tmpl[] = "/tmp/overlay-busy-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (const char* d : {"l", "u", "w", "m", "u2", "w2"}) fs::create_directories(dir + "/" + d);
  std::ofstream(dir + "/l/f") << "f";
  const std::string before = "lowerdir=" + dir + "/l,upperdir=" + dir + "/u,workdir=" + dir + "/w";
  ASSERT_EQ(0, mount("overlay", (dir + "/m").c_str(), "overlay", 0, before.c_str()))
      << strerror(errno);
  std::thread leaving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    umount2((dir + "/m").c_str(), MNT_DETACH);
  });
  {
    auto t = MountedTree::Mount({{"overlay",
                                  "overlay",
                                  {"index=on", "lowerdir=" + dir + "/u:" + dir + "/l",
                                   "upperdir=" + dir + "/u2", "workdir=" + dir + "/w2"}}},
                                dir);
    leaving.join();
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(ReadFile(t->Path() + "/f"), "f");
  }
  fs::remove_all(dir);
}

// fuse-overlayfs, written through one name of a linked file, may later copy the file again under
// another name: with the written copy's modification time, a later change time and the lower
// file's bytes. The written copy is the file: every name shows the write after the commit. A
// later write through the other name still wins, even one that puts the lower file's bytes back.
TEST(FuseOverlayCommit, EveryNameShowsTheCopyLastWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/fuse-stale-copy-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  if (!ProbeOverlay(dir, OverlayDriver::Fuse)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no fuse-overlayfs here";
  }
  fs::create_directories(dir + "/mnt");
  {
    auto sn = OverlaySnapshotter::Open(dir + "/root", OverlayDriver::Fuse);
    ASSERT_TRUE(sn) << sn.error().Message();
    auto base = (*sn)->Prepare("base-active", "");
    ASSERT_TRUE(base) << base.error().Message();
    {
      auto t = MountedTree::Mount(*base, dir + "/mnt");
      ASSERT_TRUE(t) << t.error().Message();
      fs::create_directories(t->Path() + "/d");
      std::ofstream(t->Path() + "/d/tool") << "tool";
      for (const char* n : {"/d/tool-link", "/d/tool-again"})
        fs::create_hard_link(t->Path() + "/d/tool", t->Path() + n);
    }
    ASSERT_TRUE((*sn)->Commit("base", "base-active"));

    struct Case {
      const char* what;
      time_t second_copy_written;  // the first copy's modification time is 1700000000
      const char* want;
    } cases[] = {
        {"a stale copy with the written copy's time", 1700000000, "tool+changed"},
        {"a later write of the lower bytes", 1700000001, "tool"},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string key = "child-" + std::to_string(n++);
      // The step's upper directory as fuse-overlayfs leaves it, written without a mount: the copy
      // through "tool-link" first, the one through "tool" next (a later change time).
      auto child = (*sn)->Prepare(key + "-active", "base");
      ASSERT_TRUE(child) << child.error().Message();
      std::string upper;
      for (const auto& m : *child)
        for (const auto& o : m.options)
          if (o.starts_with("upperdir=")) upper = o.substr(9);
      ASSERT_FALSE(upper.empty());
      fs::create_directories(upper + "/d");
      const std::pair<const char*, std::string> copies[] = {{"tool-link", "tool+changed"},
                                                            {"tool", "tool"}};
      for (const auto& [name, bytes] : copies) {
        const std::string p = upper + "/d/" + name, origin = std::string("d/") + name;
        std::ofstream(p) << bytes;
        ASSERT_EQ(
            0, lsetxattr(p.c_str(), "user.fuseoverlayfs.origin", origin.data(), origin.size(), 0))
            << strerror(errno);
        const time_t sec = std::string(name) == "tool" ? c.second_copy_written : 1700000000;
        const struct timespec written[2] = {{sec, 123456789}, {sec, 123456789}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), written, AT_SYMLINK_NOFOLLOW));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(20));  // a tick of the change-time clock
      }
      auto st = (*sn)->Commit(key, key + "-active");
      ASSERT_TRUE(st) << st.error().Message();

      auto v = (*sn)->View(key);
      ASSERT_TRUE(v) << v.error().Message();
      auto t = MountedTree::Mount(*v, dir + "/mnt");
      ASSERT_TRUE(t) << t.error().Message();
      for (const char* name : {"tool", "tool-link", "tool-again"})
        EXPECT_EQ(ReadFile(t->Path() + "/d/" + name), c.want) << name;
    }
  }
  fs::remove_all(dir);
}

/// Prepares key on parent, lets fn change the mounted tree and commits it as key + "-done".
using RootlessStep = std::function<bool(const std::string& key, const std::string& parent,
                                        const std::function<bool(const std::string&)>& fn)>;

/// As a rootless engine runs: fn runs in a child that is root of a user namespace only, with a
/// snapshotter of driver, a step function and a directory to mount on. The child's status (0
/// also where the driver does not work in a user namespace), -1 when there is no such namespace.
int InUserNamespace(OverlayDriver driver,
                    const std::function<bool(OverlaySnapshotter& sn, const RootlessStep& step,
                                             const std::string& mnt)>& fn,
                    fsutil::testing::Ids ids = fsutil::testing::Ids::kRootOnly) {
  char tmpl[] = "/tmp/overlay-userns-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  if (chmod(dir.c_str(), 0755) != 0) return 1;
  const int status = fsutil::testing::RunInUserNamespace(
      [&] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (!ProbeOverlay(dir, driver))
          return true;  // this driver does not work in a user namespace here
        auto sn = OverlaySnapshotter::Open(dir + "/root", driver);
        if (!sn) return false;
        const std::string mnt = dir + "/mnt";
        fs::create_directories(mnt);
        RootlessStep step = [&](const std::string& key, const std::string& parent,
                                const std::function<bool(const std::string&)>& change) {
          auto m = (*sn)->Prepare(key, parent);
          if (!m) return false;
          {
            auto t = MountedTree::Mount(*m, mnt);
            if (!t || !change(t->Path())) return false;
          }
          return static_cast<bool>((*sn)->Commit(key + "-done", key));
        };
        return fn(**sn, step, mnt);
      },
      ids);
  fs::remove_all(dir);
  return status;
}

// A child removes a directory and a file of its parent's layer, which needs the overlay's
// markers in the upper directory.
TEST(OverlayInUserNamespace, ChildRemovesWhatItsParentMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the directory handed to the namespace";
  const int status = InUserNamespace(
      OverlayDriver::Kernel,
      [](OverlaySnapshotter& sn, const RootlessStep& step, const std::string& mnt) {
        std::error_code ec;
        const bool made = step("a", "", [](const std::string& root) {
          fs::create_directories(root + "/metadata/config");
          std::ofstream(root + "/metadata/config/release.yaml") << "x";
          std::ofstream(root + "/kept") << "y";
          return true;
        });
        const bool removed = made && step("b", "a-done", [&](const std::string& root) {
                               fs::remove_all(root + "/metadata", ec);
                               fs::remove(root + "/kept", ec);
                               return !ec;
                             });
        if (!removed) return false;
        auto v = sn.View("b-done");
        if (!v) return false;
        auto t = MountedTree::Mount(*v, mnt);
        return t && !fs::exists(t->Path() + "/metadata") && !fs::exists(t->Path() + "/kept");
      });
  if (status < 0) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(status, 0);
}

// Rootless, each overlay keeps the names of a file together as it does under root: the
// kernel's without its inode index (a user namespace may not use file handles), by copying such
// files up as linked sets before a step. A step that changes none of them commits none.
class OverlayInUserNamespaceTest : public ::testing::TestWithParam<OverlayDriver> {};

TEST_P(OverlayInUserNamespaceTest, EveryNameOfAFileFollowsAChangeMadeThroughOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the directory handed to the namespace";
  const std::string name = GetParam() == OverlayDriver::Kernel ? "overlayfs" : "fuse-overlayfs";
  char tmpl[] = "/tmp/overlay-userns-out-XXXXXX";
  const std::string out = mkdtemp(tmpl);
  const int status = InUserNamespace(
      GetParam(),
      [&](OverlaySnapshotter& sn, const RootlessStep& step, const std::string& mnt) {
        auto with = [](void (*fn)(const std::string&)) {
          return [fn](const std::string& root) {
            fn(root);
            return !::testing::Test::HasFailure();
          };
        };
        if (!step("base", "", with(linked::MakeBase)) ||
            !step("child", "base-done", with(linked::Change)) ||
            !step("grandchild", "child-done", [](const std::string&) { return true; }))
          return false;
        std::ofstream(out + "/child") << DescribeLinks("child-done", sn, mnt);
        std::ofstream(out + "/grandchild") << DescribeLinks("grandchild-done", sn, mnt);
        auto usage = sn.Usage("grandchild-done");
        std::ofstream(out + "/grandchild-usage")
            << (usage ? std::to_string(*usage) : usage.error().Message());
        return !::testing::Test::HasFailure();
      },
      fsutil::testing::Ids::kSubordinateRange);
  std::string child = ReadFile(out + "/child"), grandchild = ReadFile(out + "/grandchild");
  std::string usage = ReadFile(out + "/grandchild-usage");
  fs::remove_all(out);
  if (status < 0) GTEST_SKIP() << "no user namespace here";
  ASSERT_EQ(status, 0);
  if (child.empty()) GTEST_SKIP() << name << " does not work in a user namespace here";
  if (GetParam() == OverlayDriver::Fuse)
    child = linked::Filter(child), grandchild = linked::Filter(grandchild);
  EXPECT_EQ(child, linked::Want(name));
  EXPECT_EQ(grandchild, linked::Want(name));
  EXPECT_EQ(usage, "0") << "the layer of a step that changed nothing holds copies";
}

// Prepares an active snapshot on `parent`, mounts it under `mount_dir`, lets `fn` change the tree
// and commits it as `name`. False when a step fails.
bool Step(OverlaySnapshotter& sn, const std::string& mount_dir, const std::string& name,
          const std::string& parent, const std::function<void(const std::string&)>& fn) {
  const std::string key = NewKey();
  auto m = sn.Prepare(key, parent);
  if (!m) return false;
  {
    auto t = MountedTree::Mount(*m, mount_dir);
    if (!t) return false;
    fn(t->Path());
  }
  return static_cast<bool>(sn.Commit(name, key));
}

// Image layers are named by their content: another engine on the same directory may remove one
// and unpack it again under its name, with new inodes. An engine that read the layer's files of
// several names before reads them again.
TEST(OverlayInUserNamespace, ALayerUnpackedAgainUnderItsNameIsReadAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the directory handed to the namespace";
  char tmpl[] = "/tmp/overlay-userns-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  const int status = fsutil::testing::RunInUserNamespace([&] {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (!ProbeOverlay(dir, OverlayDriver::Kernel)) return true;
    auto one = OverlaySnapshotter::Open(dir + "/root", OverlayDriver::Kernel);
    auto two = OverlaySnapshotter::Open(dir + "/root", OverlayDriver::Kernel);
    if (!one || !two) return false;
    auto step = [&](OverlaySnapshotter& sn, const std::string& name, const std::string& parent,
                    const std::function<void(const std::string&)>& fn) {
      return Step(sn, dir, name, parent, fn);
    };
    auto unpack = [](const std::string& root) {
      std::ofstream(root + "/f") << "f";
      fs::create_hard_link(root + "/f", root + "/g");
    };
    if (!step(**one, "layer", "", unpack) ||
        !step(**one, "seen", "layer", [](const std::string&) {}))
      return false;
    if (!(*two)->Remove("layer") || !step(**two, "layer", "", unpack)) return false;
    if (!step(**one, "child", "layer",
              [](const std::string& root) { std::ofstream(root + "/f", std::ios::app) << "+"; }))
      return false;
    auto v = (*one)->View("child");
    if (!v) return false;
    auto t = MountedTree::Mount(*v, dir);
    return t && ReadFile(t->Path() + "/g") == "f+";
  });
  fs::remove_all(dir);
  if (status < 0) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(status, 0);
}

// The record of a layer's files with several names is read again by later engines: one that is
// cut short or names its files otherwise than a walk does (as a hand or a broken disk may leave
// it) is not trusted; the layer is walked again and a step on it keeps the names together.
TEST(OverlayInUserNamespace, AMalformedRecordOfLinkedFilesIsMadeAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the directory handed to the namespace";
  char tmpl[] = "/tmp/overlay-userns-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  const std::vector<std::pair<std::string, std::function<std::string(std::string)>>> tampers = {
      {"cut short", [](std::string r) { return r.substr(0, r.size() - 1); }},
      {"trailing slash",
       [](std::string r) {
         return r.replace(r.find(std::string("\0d/c\0", 5)), 5, std::string("\0d/c/\0", 6));
       }},
      {"leading slash",
       [](std::string r) {
         return r.replace(r.find(std::string("\0b\0", 3)), 3, std::string("\0/b\0", 4));
       }},
  };
  std::string failed;
  const int status = fsutil::testing::RunInUserNamespace([&] {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (!ProbeOverlay(dir, OverlayDriver::Kernel)) return true;
    const std::string root = dir + "/root";
    auto step = [&](OverlaySnapshotter& sn, const std::string& name, const std::string& parent,
                    const std::function<void(const std::string&)>& fn) {
      return Step(sn, dir, name, parent, fn);
    };
    for (const auto& [what, tamper] : tampers) {
      auto one = OverlaySnapshotter::Open(root, OverlayDriver::Kernel);
      if (!one) return false;
      const std::string base = "base" + std::to_string(&tamper - &tampers[0].second);
      const bool made = step(**one, base, "",
                             [](const std::string& r) {
                               fs::create_directories(r + "/d");
                               std::ofstream(r + "/a") << "a";
                               fs::create_hard_link(r + "/a", r + "/b");
                               fs::create_hard_link(r + "/a", r + "/d/c");
                             }) &&
                        step(**one, base + "-seen", base, [](const std::string&) {});
      if (!made) return false;
      const std::string record = root + "/snapshots/" + base + "/linked";
      const std::string tampered = tamper(ReadFile(record));
      std::ofstream(record, std::ios::binary | std::ios::trunc) << tampered;
      // A later engine reads the record.
      auto two = OverlaySnapshotter::Open(root, OverlayDriver::Kernel);
      if (!two) return false;
      bool ok = step(**two, base + "-child", base,
                     [](const std::string& r) { std::ofstream(r + "/a", std::ios::app) << "+"; });
      if (ok) {
        auto v = (*two)->View(base + "-child");
        auto t = v ? MountedTree::Mount(*v, dir)
                   : decltype(MountedTree::Mount(*v, dir))(errors::Fail(v.error()));
        ok = t && ReadFile(t->Path() + "/b") == "a+" && ReadFile(t->Path() + "/d/c") == "a+";
      }
      if (!ok) failed += what + "; ";
    }
    std::ofstream(dir + "/failed") << failed;
    return true;
  });
  failed = ReadFile(dir + "/failed");
  fs::remove_all(dir);
  if (status < 0) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failed, "");
}

// Where the file system keeps whole seconds of change times (ext4 with small inodes), a change
// made in the second of the copies still counts as one.
TEST(OverlayInUserNamespace, AChangeInTheSecondOfTheCopiesIsKeptWhereTimesAreWholeSeconds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  char tmpl[] = "/tmp/overlay-seconds-XXXXXX";
  const std::string dir = mkdtemp(tmpl), fs_dir = dir + "/fs";
  fs::create_directories(fs_dir);
  std::ofstream(dir + "/img").close();
  fs::resize_file(dir + "/img", 64 << 20);
  if (std::system(("mkfs.ext4 -q -I 128 " + dir + "/img 2>/dev/null && mount -o loop " + dir +
                   "/img " + fs_dir)
                      .c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot make and mount a small ext4 file system here";
  }
  ASSERT_EQ(0, chmod(fs_dir.c_str(), 0755));
  const int status = fsutil::testing::RunInUserNamespace([&] {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (!ProbeOverlay(fs_dir, OverlayDriver::Kernel)) return true;
    auto sn = OverlaySnapshotter::Open(fs_dir + "/root", OverlayDriver::Kernel);
    if (!sn) return false;
    auto step = [&](const std::string& name, const std::string& parent,
                    const std::function<void(const std::string&)>& fn) {
      auto m = (*sn)->Prepare(name + "-active", parent);
      if (!m) return false;
      {
        auto t = MountedTree::Mount(*m, fs_dir);
        if (!t) return false;
        fn(t->Path());
      }
      return static_cast<bool>((*sn)->Commit(name, name + "-active"));
    };
    const bool stepped = step("base", "",
                              [](const std::string& root) {
                                std::ofstream(root + "/f") << "f";
                                fs::create_hard_link(root + "/f", root + "/g");
                              }) &&
                         step("child", "base", [](const std::string& root) {
                           std::ofstream(root + "/f", std::ios::app) << "+";
                         });
    if (!stepped) return false;
    auto v = (*sn)->View("child");
    if (!v) return false;
    auto t = MountedTree::Mount(*v, fs_dir);
    return t && ReadFile(t->Path() + "/f") == "f+" && ReadFile(t->Path() + "/g") == "f+";
  });
  umount2(fs_dir.c_str(), MNT_DETACH);
  fs::remove_all(dir);
  if (status < 0) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OverlayInUserNamespaceTest,
                         ::testing::Values(OverlayDriver::Kernel, OverlayDriver::Fuse),
                         [](const auto& info) {
                           return info.param == OverlayDriver::Kernel ? "kernel" : "fuse";
                         });

}  // namespace
}  // namespace platform::buildengine::snapshot

/*
 * Checks the layer code by applying small tar blobs, built in memory, to a temporary directory.
 * One test stacks two layers and compares a text listing of the tree, one feeds in entries and
 * streams that have to be refused, and one runs in a user namespace where device nodes cannot be
 * made. The fixture's Apply writes a blob to a file and applies it to the same root each time, so
 * successive calls stack like the layers of an image.
 */
#include "platform/buildengine/source/layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/fsutil/testuserns.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/source/testlayer.h"

namespace platform::buildengine::source {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;

// The root lies one level inside the temporary directory, so a test can also look beside it for
// files that were written or deleted outside the root.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/layer-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  errors::Status Apply(const std::string& blob, oci::Compression c = oci::Compression::kNone, std::string diff_id = "") {
    // The counter gives every blob a file of its own within the test.
    std::string path = dir_ + "/blob-" + std::to_string(n_++);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ApplyLayer opens it.
    std::ofstream(path, std::ios::binary) << blob;
    return ApplyLayer(root_, path, c, diff_id);
  }

  /// path, type and mode, owner, and content or target of every entry.
  std::string Tree() {
    std::string out;
    auto st = fsutil::Walk(root_, [&](const std::string& rel, const struct stat& s) -> errors::Result<fsutil::WalkAction> {
      // The mode is printed in octal with its file type bits: 100644 is a regular file with mode
      // 0644, 40755 a directory, 120777 a symbolic link, 20666 a character device and 10600 a
      // fifo.
      out += fmt::format("{} {:o} {}:{}", rel, s.st_mode, s.st_uid, s.st_gid);
      if (S_ISREG(s.st_mode)) {
        std::ifstream in(root_ + "/" + rel);
        std::stringstream ss;
        ss << in.rdbuf();
        out += " " + ss.str();
        // The link count shows that names share one inode; equal contents alone would also fit two
        // separate copies.
        if (s.st_nlink > 1) out += fmt::format(" links={}", s.st_nlink);
      }
      if (S_ISLNK(s.st_mode)) out += " -> " + fs::read_symlink(root_ + "/" + rel).string();
      if (S_ISCHR(s.st_mode)) out += fmt::format(" {}:{}", major(s.st_rdev), minor(s.st_rdev));
      out += "\n";
      return fsutil::WalkAction::Continue;
    });
    EXPECT_TRUE(st);
    return out;
  }

  std::string dir_, root_;
  int n_ = 0;
};

TEST_F(LayerTest, LayersStackWithWhiteoutsOpaqueDirectoriesAndEveryKindOfEntry) {
  LayerEntry dev = Entry("dev/null", S_IFCHR | 0666);
  dev.rdev = makedev(1, 3);
  // The set-id bit and the capability attribute are both lost when a file's owner changes, so this
  // one file checks that the owner is set before either of them.
  LayerEntry ping = File("bin/ping", "ping", 04755);
  // The lengths are given because the value holds zero bytes, at which a plain literal would end.
  // The parts of 8 and 12 bytes make the 20 that lgetxattr has to return below.
  ping.xattrs["security.capability"] = std::string("\x01\x00\x00\x02\x00\x20\x00\x00", 8) + std::string(12, '\0');
  LayerEntry owned = File("home/user/.profile", "profile");
  owned.uid = 1000;
  owned.gid = 1001;
  // The layer must still apply with this attribute in it: the file arrives and only the attribute
  // is dropped.
  LayerEntry forged = File("forged", "x");
  forged.xattrs["trusted.overlay.opaque"] = "y";
  std::string lower = Tar({Dir("bin"), ping, Hardlink("bin/ping6", "bin/ping"), Symlink("bin/sh", "busybox"),
                           Dir("dev"), dev, Entry("run-fifo", S_IFIFO | 0600), Dir("etc"), Dir("etc/conf.d"),
                           File("etc/conf.d/old", "old"), File("etc/gone", "gone"), File("etc/kept", "kept"),
                           Dir("home"), Dir("home/user", 0700), owned, forged},
                          /*gzip=*/true);
  // The layer's diff ID is the digest of the uncompressed stream.
  std::string uncompressed = Tar({Dir("bin"), ping, Hardlink("bin/ping6", "bin/ping"), Symlink("bin/sh", "busybox"),
                                  Dir("dev"), dev, Entry("run-fifo", S_IFIFO | 0600), Dir("etc"), Dir("etc/conf.d"),
                                  File("etc/conf.d/old", "old"), File("etc/gone", "gone"), File("etc/kept", "kept"),
                                  Dir("home"), Dir("home/user", 0700), owned, forged});
  auto st = Apply(lower, oci::Compression::kGzip, definition::Sha256Digest(uncompressed));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Tree(),
            "bin 40755 0:0\n"
            "bin/ping 104755 0:0 ping links=2\n"
            "bin/ping6 104755 0:0 ping links=2\n"
            "bin/sh 120777 0:0 -> busybox\n"
            "dev 40755 0:0\n"
            "dev/null 20666 0:0 1:3\n"
            "etc 40755 0:0\n"
            "etc/conf.d 40755 0:0\n"
            "etc/conf.d/old 100644 0:0 old\n"
            "etc/gone 100644 0:0 gone\n"
            "etc/kept 100644 0:0 kept\n"
            "forged 100644 0:0 x\n"
            "home 40755 0:0\n"
            "home/user 40700 0:0\n"
            "home/user/.profile 100644 1000:1001 profile\n"
            "run-fifo 10600 0:0\n");
  char cap[32];
  EXPECT_EQ(20, lgetxattr((root_ + "/bin/ping").c_str(), "security.capability", cap, sizeof cap));
  // lgetxattr returns a negative value when the attribute is not there.
  EXPECT_LT(lgetxattr((root_ + "/forged").c_str(), "trusted.overlay.opaque", cap, sizeof cap), 0);
  struct stat sb;
  // etc receives several entries after its own, and each of them changes its modification time, so
  // the check holds only if the times are set at the very end.
  ASSERT_EQ(0, lstat((root_ + "/etc").c_str(), &sb));
  EXPECT_EQ(sb.st_mtim.tv_sec, 1700000000);  // directory times survive what was written into them

  // The upper layer: a whiteout, an opaque directory refilled in the same layer (the marker may
  // come after the new contents), a file replaced by a directory, and a new hard link to a
  // lower file.
  std::string upper = Tar({File("etc/.wh.gone", ""), File("etc/conf.d/new", "new"), File("etc/conf.d/.wh..wh..opq", ""),
                           Dir("etc/kept"), File("etc/kept/inside", "inside"), Hardlink("bin/ping-again", "bin/ping"),
                           File(".wh.run-fifo", "")});
  // This goes to the same root_, so the tree left by the first blob plays the part of the lower
  // layers.
  st = Apply(upper);
  ASSERT_TRUE(st) << st.error().Message();
  std::string tree = Tree();
  EXPECT_THAT(tree, Not(HasSubstr("etc/gone")));
  EXPECT_THAT(tree, Not(HasSubstr("etc/conf.d/old")));
  EXPECT_THAT(tree, Not(HasSubstr("run-fifo")));
  // The marker comes after this file in the same layer, so it must remove "old" and spare "new".
  EXPECT_THAT(tree, HasSubstr("etc/conf.d/new 100644 0:0 new\n"));
  EXPECT_THAT(tree, HasSubstr("etc/kept 40755 0:0\netc/kept/inside 100644 0:0 inside\n"));
  // The lower layer left two names for this inode, and the link made from the upper layer is the
  // third. The link target is thus found in the lower tree, as the upper blob has no entry for it.
  EXPECT_THAT(tree, HasSubstr("bin/ping-again 104755 0:0 ping links=3\n"));
}

TEST_F(LayerTest, RefusesEntriesLeavingTheRootAndStreamsThatDoNotMatch) {
  fs::create_directories(dir_ + "/outside");
  struct Case {
    std::string name;
    std::string blob;
    oci::Compression compression;
    std::string diff_id;
    std::string error;
  };
  std::string good = Tar({File("a", "a")});
  // Compressed so that it can be cut in half below: the stream then breaks off in the middle of
  // the gzip data.
  std::string gz = Tar({File("a", "a")}, true);
  // The whiteout cases follow from cutting the four characters of ".wh." off the name: ".wh.."
  // leaves "." and ".wh..." leaves "..". The form with a leading "./" has to end the same way,
  // because names are cleaned before they are tested.
  std::vector<Case> cases = {
      {"dot-dot", Tar({File("../outside/escaped", "x")}), oci::Compression::kNone, "", "leads out of the root"},
      {"hard link out", Tar({Hardlink("x", "../outside/f")}), oci::Compression::kNone, "", "bad link target"},
      {"diff id", good, oci::Compression::kNone, definition::Sha256Digest("other"), "digest"},
      {"truncated", gz.substr(0, gz.size() / 2), oci::Compression::kGzip, "", ""},
      {"not gzip", good, oci::Compression::kGzip, "", ""},
      // Whiteouts that name no entry would delete the root, its parent or a directory itself.
      {"whiteout of nothing", Tar({File(".wh.", "")}), oci::Compression::kNone, "", "whiteout"},
      {"whiteout of the root", Tar({File(".wh..", "")}), oci::Compression::kNone, "", "whiteout"},
      {"whiteout of the parent", Tar({File(".wh...", "")}), oci::Compression::kNone, "", "whiteout"},
      {"dotted whiteout of the parent", Tar({File("./.wh...", "")}), oci::Compression::kNone, "", "whiteout"},
      {"whiteout of a directory itself", Tar({Dir("keep"), File("keep/.wh.", "")}), oci::Compression::kNone, "",
       "whiteout"},
      {"whiteout of a directory's parent", Tar({Dir("keep"), File("keep/.wh...", "")}), oci::Compression::kNone, "",
       "whiteout"},
  };
  // One file beside the root and one inside it; a whiteout that reached the root or its parent
  // would take them along.
  std::ofstream(dir_ + "/sentinel") << "x";
  std::ofstream(root_ + "/sentinel") << "x";
  // The cases share one root, so each of them runs on whatever the earlier ones left there.
  for (const auto& c : cases) {
    auto st = Apply(c.blob, c.compression, c.diff_id);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
    ASSERT_TRUE(fs::exists(root_ + "/sentinel")) << c.name;
    ASSERT_TRUE(fs::exists(dir_ + "/sentinel")) << c.name;
  }
  // A symbolic link cannot carry later entries out of the root: they stay inside it.
  auto st = Apply(Tar({Symlink("evil", dir_ + "/outside"), File("evil/planted", "x")}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
  // The absolute link target is read as a path below root_. With dir_ as /tmp/layer-test-abc the
  // file lands in /tmp/layer-test-abc/root/tmp/layer-test-abc/outside/planted.
  EXPECT_TRUE(fs::exists(root_ + dir_ + "/outside/planted"));
}

// A rootless engine pulls images whose /dev holds device nodes: it cannot make them, and leaves
// them out instead of failing the pull.
TEST_F(LayerTest, InAUserNamespaceDeviceNodesAreLeftOut) {
  LayerEntry null = Entry("dev/null", S_IFCHR | 0666);
  null.rdev = makedev(1, 3);
  LayerEntry disk = Entry("dev/sda", S_IFBLK | 0660);
  disk.rdev = makedev(8, 0);
  std::string path = dir_ + "/devices.tar";
  // The entries after the two devices show that leaving a node out does not stop the layer. A fifo
  // is also made by a special call but needs no right to make devices, so it has to be there.
  std::ofstream(path, std::ios::binary) << Tar({Dir("dev"), null, disk, File("dev/kept", "x"), Entry("dev/fifo", S_IFIFO | 0600)});
  int r = fsutil::testing::RunInUserNamespace([&] {
    auto st = ApplyLayer(root_, path, oci::Compression::kNone, "");
    if (!st) fprintf(stderr, "%s\n", st.error().Message().c_str());
    return st && !fs::exists(root_ + "/dev/null") && !fs::exists(root_ + "/dev/sda") && fs::exists(root_ + "/dev/kept") &&
           fs::exists(root_ + "/dev/fifo");
  });
  // A negative result means that the namespace could not be set up, which says nothing about the
  // layer code; 0 means that the callback returned true.
  if (r < 0) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace platform::buildengine::source

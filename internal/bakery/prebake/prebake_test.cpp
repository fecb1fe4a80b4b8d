// The pre-bake checks: the artefacts directory, and the daemon probe on the default socket in a
// mount namespace of the test's own (with and without a daemon listening there).

#include "internal/bakery/prebake/prebake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/buildkit/testing.h"
#include "pkg/errortypes/errortypes.h"
#include "pkg/file/oserror.h"
#include "platform/fileio/fileio.h"
#include "platform/testing/log.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace internal::bakery::prebake {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
using platform::testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::Not;

// Goes through ResolveRootless with the flag set explicitly, so the tests use a decision made by
// the resolver and not one put together by hand.
gates::RootlessDecision Decision(bool rootless) {
  pkg::types::FeatureFlags flags;
  flags.Flags = std::map<std::string, bool>{{pkg::types::FFRootlessBuildkit, rootless}};
  return gates::ResolveRootless(&flags);
}

class PrebakeTest : public ::testing::Test {
 protected:
  // Tests pass the address of flags_, and a non-null pointer keeps Checks from loading flags of
  // its own, so the outcome does not hang on the environment.
  void SetUp() override { flags_.Flags = std::map<std::string, bool>{}; }
  platform::testing::TempDir tmp_{"prebake-test"};
  // Must stay below tmp_: members are initialised in order of declaration, and this one reads
  // tmp_.
  const std::string dir_ = tmp_.path();
  pkg::types::FeatureFlags flags_;
};

TEST_F(PrebakeTest, OutputDirectory) {
  // The process's umask trims the mode asked for. With 022, 0755 stays 0755, while 077 would leave
  // 0700 and fail the mode checks below. The old value is put back at the end.
  mode_t old = umask(022);
  {
    CapturedLog log;
    std::string out = dir_ + "/a/b";
    // Keeps the folder locked until the inner block closes, which the second call below relies on.
    auto lock = checkOutputDir(out);
    ASSERT_TRUE(lock) << lock.error().Message();
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // An exact comparison, so it has to come before the second call, which logs a line of its own.
    EXPECT_EQ(log.str(),
              "level=DEBUG msg=\"Checking output directory\" path=" + out +
                  "\nlevel=DEBUG msg=\"Output directory does not exist, creating it\" path=" + out +
                  "\nlevel=DEBUG msg=\"Output directory created successfully\" path=" + out + "\n");
    // Held for the bake: another bake is turned away until the lock goes.
    auto second = checkOutputDir(out);
    // Both calls come from one process, so the lock has to tell two openings apart, not just two
    // processes.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "another bake is using " + out);
    EXPECT_TRUE(errors::Is(second.error(), pkg::errortypes::ErrFolderInUse));
  }
  // The first lock went with the block. The folder now exists and is empty, so this call passes
  // without creating anything.
  EXPECT_TRUE(checkOutputDir(dir_ + "/a/b"));
  umask(old);
}

// What stands at the artefacts folder's place, other than nothing or an empty folder, is left as
// it is and stops the bake before it starts, saying what to do.
TEST_F(PrebakeTest, OnlyAnEmptyFolderOrNothingPasses) {
  fs::create_directories(dir_ + "/earlier");
  std::ofstream(dir_ + "/earlier/node.ova") << "earlier";
  std::ofstream(dir_ + "/file") << "x";
  fs::create_directories(dir_ + "/empty");
  fs::create_directory_symlink(dir_ + "/empty", dir_ + "/link");
  // The target's parent is missing as well, so the check for nowhere further down shows that
  // nothing was created through the link.
  fs::create_symlink(dir_ + "/nowhere/target", dir_ + "/dangling");
  // A plain open of a pipe for reading waits for a writer, and there is none here; the expected
  // "not a directory" shows that the check comes back with an error instead of hanging.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  // The name holds an unprintable byte, which must reach the message quoted and escaped, while
  // ordinary names are printed without quotes.
  fs::create_directories(dir_ + "/bad\x1b[2Jname");
  std::ofstream(dir_ + "/bad\x1b[2Jname/x") << "x";
  const std::string existence =
      "prebake/output_dir: existence check failed\n"
      "prebake: output directory existence check failed: ";
  struct Case {
    std::string path, message;
    const errors::Error* sentinel;
  };
  // The verb in the message shows which step refused the path. A file in the middle of the path
  // makes lstat fail, hence "stat"; a file, pipe or link at its end gets past lstat and is refused
  // when opened as a folder, hence "open".
  const std::vector<Case> cases = {
      {dir_ + "/earlier",
       "prebake/output_dir: artefacts folder not empty\nprebake: artefacts folder " + dir_ +
           "/earlier already holds files of an earlier bake: remove it, or bake into another "
           "output directory",
       &ErrOutputDirNotEmpty},
      {dir_ + "/bad\x1b[2Jname",
       "prebake/output_dir: artefacts folder not empty\nprebake: artefacts folder \"" + dir_ +
           "/bad\\x1b[2Jname\" already holds files of an earlier bake: remove it, or bake into "
           "another output directory",
       &ErrOutputDirNotEmpty},
      {dir_ + "/file", existence + "open " + dir_ + "/file: not a directory",
       &ErrOutputDirExistenceCheck},
      {dir_ + "/fifo", existence + "open " + dir_ + "/fifo: not a directory",
       &ErrOutputDirExistenceCheck},
      {dir_ + "/file/out", existence + "stat " + dir_ + "/file/out: not a directory",
       &ErrOutputDirExistenceCheck},
      {dir_ + "/link", existence + "open " + dir_ + "/link: is a symbolic link",
       &ErrOutputDirExistenceCheck},
      {dir_ + "/dangling", existence + "open " + dir_ + "/dangling: is a symbolic link",
       &ErrOutputDirExistenceCheck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = checkOutputDir(c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(errors::Is(st.error(), *c.sentinel));
  }
  // The refusals must leave things as they were: the earlier file keeps its content and the link's
  // target stays empty.
  EXPECT_EQ(platform::fileio::ReadFile(dir_ + "/earlier/node.ova").value_or(""), "earlier");
  EXPECT_TRUE(fs::is_empty(dir_ + "/empty"));
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  // The same folder that was refused through its link passes under its own name, so it was the
  // link that was turned away.
  EXPECT_TRUE(checkOutputDir(dir_ + "/empty"));

  // An empty file system mounted at the artefacts folder: the finished bake could not be renamed
  // onto it, so it is refused before the bake starts.
  if (geteuid() != 0) return;
  const std::string mounted = dir_ + "/mounted";
  fs::create_directories(mounted);
  // The mount is made in a child process with a mount namespace of its own, so it does not show up
  // in the test's own view. The verdict comes back as the child's result, which is also false when
  // the mount cannot be set up.
  const auto run = platform::testing::RunInChild([&] {
    if (!platform::testing::EnterPrivateMountNamespace() ||
        ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
      return false;
    auto st = checkOutputDir(mounted);
    return !st &&
           st.error().Message() == existence + "artefacts folder " + mounted +
                                       " is a mount point, which the finished bake cannot take the "
                                       "place of: bake into the folder it is mounted on, or into "
                                       "another output directory";
  });
  EXPECT_TRUE(run.ok);
}

// The working directory's cache folder is emptied when a bake ends: an artefacts folder in it,
// however it is spelt, would be removed just after the bake said it was complete.
TEST_F(PrebakeTest, AnArtefactsFolderInTheCacheFolderIsRefused) {
  // The cache folder is looked up relative to the working directory, so the test builds one under
  // work and moves there before checking.
  fs::create_directories(dir_ + "/work/cache");
  fs::create_directory_symlink("cache", dir_ + "/work/c");
  platform::testing::ScopedWorkingDirectory here(dir_ + "/work");
  const std::string existence =
      "prebake/output_dir: existence check failed\n"
      "prebake: output directory existence check failed: ";
  // Covers the cache folder itself, folders one and two levels down, a link, an absolute path and
  // a detour through "..". A missing folder is created before it is refused, so c/node later meets
  // the cache/node made by an earlier pass; its lock is free by then, as a refusal keeps none.
  for (const std::string& out :
       {std::string("cache"), std::string("cache/node"), std::string("cache/sub/node"), std::string("c/node"),
        dir_ + "/work/cache/node", std::string("cache/../cache/node")}) {
    SCOPED_TRACE(out);
    auto st = checkOutputDir(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              existence + "artefacts folder " + out +
                  " is inside the working directory's cache folder, which the bake empties when "
                  "it ends: bake into another output directory");
    EXPECT_TRUE(errors::Is(st.error(), ErrOutputDirExistenceCheck));
  }
  // This path mentions cache but leads to work/node, which lies beside it.
  EXPECT_TRUE(checkOutputDir("cache/../node"));
  // Shares its first letters with cache, which would fool a comparison of path text. The climb
  // from node goes through cached and work up to the root without meeting the cache folder.
  EXPECT_TRUE(checkOutputDir("cached/node"));
}

TEST_F(PrebakeTest, PlatformChecksFollowTheDecision) {
  // The checks are counted, not run, so no daemon is needed here.
  EXPECT_TRUE(platformChecks(dir_, Decision(true), &flags_).empty());
  EXPECT_EQ(platformChecks(dir_, Decision(false), &flags_).size(), 1u);
  EXPECT_EQ(platformChecks(dir_, gates::RootlessDecision(), &flags_).size(), 1u);
}

TEST_F(PrebakeTest, TheOutputDirectoryIsCheckedFirst) {
  CapturedLog log;
  fs::create_directories(dir_ + "/out");
  std::ofstream(dir_ + "/out/file") << "x";
  // Decision(false) puts the daemon check on the list, so the missing log line below proves that
  // it was not reached.
  auto st = Checks(dir_ + "/out", Decision(false), &flags_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrOutputDirNotEmpty));
  EXPECT_THAT(log.str(), Not(HasSubstr("checking buildkit connection")));
}

TEST_F(PrebakeTest, DaemonProbeOnTheDefaultSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::string dir = dir_;
  pkg::types::FeatureFlags flags = flags_;
  // The body reports by its return value: a text says what went wrong, and an empty string,
  // compared at the end, means success.
  std::string err = buildkit::testing::InPrivateRun([&]() -> std::string {
    std::string out = dir + "/artifacts";
    {
      // Rootless: no connection is tried, although nothing listens.
      CapturedLog log;
      // The lock lives in st and goes when the if statement ends, so the next Checks can take the
      // same folder, which this call created and left empty.
      if (auto st = Checks(out, Decision(true), &flags); !st) return "rootless: " + st.error().Message();
      if (log.str().find("buildkit") != std::string::npos)
        return "rootless probed the daemon: " + log.str();
    }
    {
      CapturedLog log;
      auto st = Checks(out, Decision(false), &flags);
      if (st) return "no daemon, yet the check passed";
      // Three parts in the order they are joined: the sentinel, the failed connection, and last
      // the advice to the user.
      const std::string want =
          "prebake/buildkit: stream open failed\n"
          "connect unix:///run/buildkit/buildkitd.sock: No such file or directory\n"
          "no build engine daemon answers on unix:///run/buildkit/buildkitd.sock: "
          "start one there (buildengined), or set BAKER_FF_ROOTLESS_BUILDKIT=true to "
          "run the engine inside the process (with BAKER_FF_ROOTLESS_DISK=true the "
          "disk is made inside the build graph too)";
      if (st.error().Message() != want) return "message: " + st.error().Message();
      if (!errors::Is(st.error(), ErrBuildKitStreamOpen)) return "not the stream-open sentinel";
      std::string text = log.str();
      // Searches for the two lines instead of comparing the whole log, which also holds the output
      // directory's messages.
      if (text.find("level=INFO msg=\"checking buildkit connection\" socket=unix:///run/buildkit/buildkitd.sock\n") ==
              std::string::npos ||
          text.find("level=ERROR msg=\"buildkit is not running\"\n") == std::string::npos)
        return "log: " + text;
    }
    // Kept in d so that it is still there during the Checks call below. Its folder stands beside
    // artifacts, which has to stay empty to pass.
    auto d = buildkit::testing::TestDaemon::Start(dir + "/daemon");
    if (!d) return "daemon: " + d.error().Message();
    if (auto st = Checks(out, Decision(false), &flags); !st) return "with a daemon: " + st.error().Message();
    return "";
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace internal::bakery::prebake

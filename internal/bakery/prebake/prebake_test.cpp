// The pre-bake checks: the artefacts directory, and the daemon probe on the default socket in a
// mount namespace of the test's own (with and without a daemon listening there).

#include "internal/bakery/prebake/prebake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/buildkit/testing.h"
#include "pkg/file/oserror.h"
#include "platform/testing/testing.h"

namespace internal::bakery::prebake {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
using ::testing::HasSubstr;
using ::testing::Not;
using buildkit::testing::LogCapture;

gates::RootlessDecision Decision(bool rootless) {
  pkg::types::FeatureFlags flags;
  flags.Flags = std::map<std::string, bool>{{pkg::types::FFRootlessBuildkit, rootless}};
  return gates::ResolveRootless(&flags);
}

class PrebakeTest : public ::testing::Test {
 protected:
  void SetUp() override { flags_.Flags = std::map<std::string, bool>{}; }
  platform::testing::TempDir tmp_{"prebake-test"};
  const std::string dir_ = tmp_.path();
  pkg::types::FeatureFlags flags_;
};

TEST_F(PrebakeTest, OutputDirectory) {
  mode_t old = umask(022);
  {
    LogCapture log;
    std::string out = dir_ + "/a/b";
    ASSERT_TRUE(checkOutputDir(out));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(log.Text(), "level=DEBUG msg=\"Checking output directory\" path=" + out +
                              "\nlevel=DEBUG msg=\"Output directory does not exist, creating it\" path=" + out +
                              "\nlevel=DEBUG msg=\"Output directory created successfully\" path=" + out + "\n");
  }
  umask(old);

  // Whatever exists passes, a regular file too.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_TRUE(checkOutputDir(dir_ + "/file"));

  auto under_file = checkOutputDir(dir_ + "/file/out");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "prebake/output_dir: existence check failed\n"
                                          "prebake: output directory existence check failed: stat " + dir_ +
                                              "/file/out: not a directory");
  EXPECT_TRUE(errors::Is(under_file.error(), ErrOutputDirExistenceCheck));
  EXPECT_NE(errors::As<pkg::file::PathError>(under_file.error()), nullptr);

  // A dangling link is missing to stat but cannot be made a directory.
  fs::create_symlink(dir_ + "/nowhere/target", dir_ + "/dangling");
  auto blocked = checkOutputDir(dir_ + "/dangling");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "prebake/output_dir: create failed\n"
                                       "prebake: create output directory failed: mkdir " + dir_ +
                                           "/dangling: file exists");
  EXPECT_TRUE(errors::Is(blocked.error(), ErrOutputDirCreate));
  EXPECT_FALSE(errors::Is(blocked.error(), ErrOutputDirExistenceCheck));
}

TEST_F(PrebakeTest, PlatformChecksFollowTheDecision) {
  EXPECT_TRUE(platformChecks(dir_, Decision(true), &flags_).empty());
  EXPECT_EQ(platformChecks(dir_, Decision(false), &flags_).size(), 1u);
  EXPECT_EQ(platformChecks(dir_, gates::RootlessDecision(), &flags_).size(), 1u);
}

TEST_F(PrebakeTest, TheOutputDirectoryIsCheckedFirst) {
  LogCapture log;
  std::ofstream(dir_ + "/file") << "x";
  auto st = Checks(dir_ + "/file/out", Decision(false), &flags_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrOutputDirExistenceCheck));
  EXPECT_THAT(log.Text(), Not(HasSubstr("checking buildkit connection")));
}

TEST_F(PrebakeTest, DaemonProbeOnTheDefaultSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::string dir = dir_;
  pkg::types::FeatureFlags flags = flags_;
  std::string err = buildkit::testing::InPrivateRun([&]() -> std::string {
    std::string out = dir + "/artifacts";
    {
      // Rootless: no connection is tried, although nothing listens.
      LogCapture log;
      if (auto st = Checks(out, Decision(true), &flags); !st) return "rootless: " + st.error().Message();
      if (log.Text().find("buildkit") != std::string::npos) return "rootless probed the daemon: " + log.Text();
    }
    {
      LogCapture log;
      auto st = Checks(out, Decision(false), &flags);
      if (st) return "no daemon, yet the check passed";
      const std::string want =
          "prebake/buildkit: stream open failed\n"
          "connect unix:///run/buildkit/buildkitd.sock: No such file or directory\n"
          "no build engine daemon answers on unix:///run/buildkit/buildkitd.sock: "
          "start one there (buildengined), or set BAKER_FF_ROOTLESS_BUILDKIT=true to "
          "run the engine inside the process (with BAKER_FF_ROOTLESS_DISK=true the "
          "disk is made inside the build graph too)";
      if (st.error().Message() != want) return "message: " + st.error().Message();
      if (!errors::Is(st.error(), ErrBuildKitStreamOpen)) return "not the stream-open sentinel";
      std::string text = log.Text();
      if (text.find("level=INFO msg=\"checking buildkit connection\" socket=unix:///run/buildkit/buildkitd.sock\n") ==
              std::string::npos ||
          text.find("level=ERROR msg=\"buildkit is not running\"\n") == std::string::npos)
        return "log: " + text;
    }
    auto d = buildkit::testing::TestDaemon::Start(dir + "/daemon");
    if (!d) return "daemon: " + d.error().Message();
    if (auto st = Checks(out, Decision(false), &flags); !st) return "with a daemon: " + st.error().Message();
    return "";
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace internal::bakery::prebake

// The Ubuntu package lists per release, the APT snapshot pin and the pre-process stage: pinned
// graphs (OZV_UPDATE_GOLDEN=1 rewrites them), solved on the stub root with the real GNU sed.

#include "internal/docker/ubuntu_packages.h"

#include "internal/docker/apt_repositories.h"
#include "internal/docker/ubuntu_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/docker/testing/stubimage.h"
#include "platform/testing/log.h"

namespace internal::docker {
namespace {

namespace llb = platform::buildengine::llb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Checks the baseline by position and not by membership, so a package that moves to another group
// fails as surely as a missing one. The general packages take indexes 0 to 75, the boot-loader
// pair 76 and 77, the kernel list starts at 78, and the last nine names are the compliance list.
// Adding a general package shifts all of these numbers.
TEST(UbuntuPackagesTest, ListsPerRelease) {
  const std::vector<std::string> compliance = {"vlock",           "libpam-pwquality", "aide",       "aide-common", "audispd-plugins",
                                               "libpam-pwquality", "libpam-sss",       "libnss-sss", "tuned"};
  struct Case {
    const char* version;
    std::vector<std::string> kernel;
    std::vector<std::string> force_remove;
  } cases[] = {
      {"22.04", {"linux-generic", "linux-cloud-tools-virtual", "linux-tools-virtual"}, {"ncat"}},
      {"24.04",
       {"rsyslog", "linux-generic-hwe-24.04", "linux-cloud-tools-generic-hwe-24.04", "linux-tools-generic-hwe-24.04"},
       {}},
  };
  for (const auto& c : cases) {
    // Two compositions in one process give the same lists.
    for (int round = 0; round < 2; ++round) {
      auto lists = initUbuntuPackages(c.version);
      ASSERT_TRUE(lists) << c.version;
      const auto& b = lists->baseline;
      // For 22.04 this is 76 + 2 + 3 + 9 = 90, for 24.04 it is 91. The check is fatal because the
      // iterator arithmetic below would leave a shorter vector.
      ASSERT_EQ(b.size(), 76 + 2 + c.kernel.size() + 9) << c.version;
      EXPECT_EQ(b.front(), "apt-transport-https");
      EXPECT_EQ(b[75], "gdisk");
      EXPECT_THAT(std::vector<std::string>(b.begin() + 76, b.begin() + 78), ElementsAre("grub-efi-amd64", "numatop"));
      EXPECT_THAT(std::vector<std::string>(b.begin() + 78, b.end() - 9), ElementsAreArray(c.kernel)) << c.version;
      EXPECT_THAT(std::vector<std::string>(b.end() - 9, b.end()), ElementsAreArray(compliance));
      EXPECT_TRUE(lists->remove.empty());
      EXPECT_EQ(lists->force_remove, c.force_remove) << c.version;
    }
  }
  // Near misses of a supported release: the comparison is exact, so a trailing space or a point
  // release is refused, and the message repeats the text unchanged.
  for (const char* bad : {"20.04", "22.04 ", "", "24.04.1"}) {
    auto lists = initUbuntuPackages(bad);
    ASSERT_FALSE(lists) << bad;
    EXPECT_EQ(lists.error().Message(), std::string("unsupported ubuntu version: ") + bad);
  }
}

// Uses EXPECT because a fatal assertion needs a function that returns void. On failure the test is
// already marked as failed, and the empty string only lets the caller go on.
std::string UbuntuDump(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() : "";
}

// Equal dumps show that no step was added to the graph, and the captured log shows that the
// function returned before it announced a write. The log is captured anew for each blank text.
TEST(UbuntuSnapshotTest, BlankTimestampsLeaveTheState) {
  llb::State image = llb::Image("registry.invalid/stub/os:golden");
  for (const char* blank : {"", " ", " \t\n"}) {
    platform::testing::CapturedLog log;
    EXPECT_EQ(UbuntuDump(applySnapshot(blank, "22.04", image)), UbuntuDump(image)) << '"' << blank << '"';
    EXPECT_THAT(log.str(), Not(HasSubstr("Writing APT snapshot configuration")));
  }
}

class UbuntuSnapshotSolveTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies may use env_
  // without a null check.
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  std::unique_ptr<testing::StubEngine> env_;
};

// Solves the graph and inspects the resulting files. The three cases separate the two effects of a
// pin: 22.04 gets the setting and the marks, 24.04 gets the setting alone, and a blank time gets
// neither.
TEST_F(UbuntuSnapshotSolveTest, PinsTheTimeAndMarksOneLineSources) {
  // One line for each path through the sed script: a commented entry, plain entries split by a
  // space and by a tab, entries that already have options, and a word that starts with "deb" but
  // has no white space after it.
  const std::string sources =
      "# deb http://archive.ubuntu.com/ubuntu jammy main\n"
      "deb http://archive.ubuntu.com/ubuntu jammy main restricted\n"
      "deb-src\thttp://archive.ubuntu.com/ubuntu jammy main\n"
      "deb [arch=amd64 signed-by=/k.gpg] http://archive.ubuntu.com/ubuntu jammy-updates main\n"
      "deb-src [trusted=yes] http://x jammy main\n"
      "debian-thing stays\n";
  // The tab after deb-src survives because the white space belongs to the captured prefix that the
  // script writes back.
  const std::string marked =
      "# deb http://archive.ubuntu.com/ubuntu jammy main\n"
      "deb [snapshot=yes] http://archive.ubuntu.com/ubuntu jammy main restricted\n"
      "deb-src\t[snapshot=yes] http://archive.ubuntu.com/ubuntu jammy main\n"
      "deb [arch=amd64 signed-by=/k.gpg snapshot=yes] http://archive.ubuntu.com/ubuntu jammy-updates main\n"
      "deb-src [trusted=yes snapshot=yes] http://x jammy main\n"
      "debian-thing stays\n";
  using testing::Dir;
  using testing::File;
  // The apt.conf.d directory has to be in the image, since applySnapshot writes its file there
  // without making the directory.
  auto ref = env_->Push("ubuntu", {testing::StubRoot(), {Dir("etc"), Dir("etc/apt"), Dir("etc/apt/apt.conf.d"),
                                                         File("etc/apt/sources.list", sources)}});
  ASSERT_TRUE(ref) << ref.error().Message();
  struct Case {
    const char* version;
    const char* timestamp;
    std::string conf;  // empty: no setting file
    std::string sources;
  } cases[] = {
      {"22.04", " 20240102T030405Z ", "APT::Snapshot \" 20240102T030405Z \";\n", marked},
      {"24.04", "20240102T030405Z", "APT::Snapshot \"20240102T030405Z\";\n", sources},
      {"22.04", "  ", "", sources},
  };
  for (const auto& c : cases) {
    // Each case starts from the pushed image again, so no case sees the edits of another.
    auto tree = env_->Solve(applySnapshot(c.timestamp, c.version, llb::Image(*ref)));
    ASSERT_TRUE(tree) << c.version << ": " << tree.error().Message();
    EXPECT_EQ(tree->at("etc/apt/sources.list").data, c.sources) << c.version << " '" << c.timestamp << "'";
    if (c.conf.empty()) {
      EXPECT_FALSE(tree->contains("etc/apt/apt.conf.d/50snapshot")) << c.version;
    } else {
      ASSERT_TRUE(tree->contains("etc/apt/apt.conf.d/50snapshot")) << c.version;
      EXPECT_EQ(tree->at("etc/apt/apt.conf.d/50snapshot").data, c.conf);
      // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
      EXPECT_EQ(tree->at("etc/apt/apt.conf.d/50snapshot").mode & 07777, 0644u);
    }
  }
}

// Repositories as a construction leaves them, with a fixed key instead of a fetched one.
std::shared_ptr<AptRepositories> FixedRepos(const std::string& custom, const std::string& base) {
  auto repos = std::make_shared<AptRepositories>();
  AptRepositorySpec spec{.Name = "Vendor", .URL = "http://127.0.0.1:9/v", .Suites = {"jammy"},
                         .Components = {"main"}, .SignedByPath = AptKeyringPath("vendor"), .Snapshot = "yes"};
  auto cfg = generateRepositoryLifecycleFlags({spec}, {}, {}, {}, custom, base);
  EXPECT_TRUE(cfg);
  repos->RepoConfigs = *cfg;
  // The hex escape ends at "k", which is not a hex digit, so the key is four bytes long and its
  // first byte is not ASCII.
  EXPECT_TRUE(initCustomDebPackageRepos(*repos, {{.Spec = spec, .KeyBytes = "\x99key"}}));
  return repos;
}

// Covers both ends of the stage: 22.04 with a pin and a custom repository, and 24.04 with neither.
// A change to any step, or to the order of steps, shows up as a different dump.
TEST(UbuntuPreProcessTest, GraphsMatchTheirPinnedDumps) {
  struct Case {
    const char* file;
    const char* version;
    const char* timestamp;
    std::shared_ptr<AptRepositories> repos;
  } cases[] = {
      {"ubuntu_preprocess_2204.dump", "22.04", "20240102T030405Z", FixedRepos("remove", "reenableAfterBake")},
      {"ubuntu_preprocess_2404.dump", "24.04", "", std::make_shared<AptRepositories>()},
  };
  for (auto& c : cases) {
    // The 24.04 entry did not go through generateRepositoryLifecycleFlags, so it gets a default
    // configuration here before the stage uses it.
    if (!c.repos->RepoConfigs) c.repos->RepoConfigs = std::make_shared<LinuxRepositoryConfig>();
    std::string got = UbuntuDump(GetRawPreProcessState("registry.invalid/stub/os:golden", c.version, "BUILD CA\n", *c.repos,
                                                 c.timestamp)) + "\n";
    std::filesystem::path golden = std::filesystem::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    // Being set is enough, whatever the value, even an empty one. The temporary stream closes at
    // the end of this statement, so the comparison below reads back the complete new file.
    if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

TEST_F(UbuntuSnapshotSolveTest, PreProcessRunsInOrder) {
  using testing::Dir;
  using testing::File;
  auto ref = env_->Push("ubuntu", {testing::StubRoot(),
                                   {Dir("etc"), Dir("etc/apt"), Dir("etc/apt/apt.conf.d"), Dir("etc/apt/sources.list.d"),
                                    File("etc/apt/sources.list", "deb http://a jammy main\n"), Dir("usr"),
                                    Dir("usr/local"), Dir("usr/local/share"), Dir("usr/bin"),
                                    testing::StandIn("usr/bin/apt-get", "echo \"$DEBIAN_FRONTEND $GRUB_DISABLE_OS_PROBER\" >> /stub/env"),
                                    testing::StandIn("usr/bin/debconf-set-selections", "cat >> /stub/debconf")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  auto repos = FixedRepos("", "remove");
  auto tree = env_->Solve(GetRawPreProcessState(*ref, "22.04", "BUILD CA\n", *repos, "20240102T030405Z"));
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(testing::Calls(*tree), "debconf-set-selections\napt-get -y update\napt-get upgrade -y\n");
  EXPECT_EQ(tree->at("stub/debconf").data, "grub-efi-amd64 grub2/update_nvram boolean false\n");
  // One line for each apt-get call, update and then upgrade, so the variables set on the base
  // image reach both.
  EXPECT_EQ(tree->at("stub/env").data, "noninteractive true\nnoninteractive true\n");
  EXPECT_EQ(tree->at("etc/ssl/certs/ca-certificates.crt").data, "BUILD CA\n");
  EXPECT_TRUE(S_ISDIR(tree->at("usr/local/share/ca-certificates").mode));
  // The mark sits in the renamed file, which proves the order: applySnapshot edited sources.list
  // before AddCustomRepository moved it aside. The other way round, sed would not have found the
  // file.
  EXPECT_EQ(tree->at("etc/apt/sources.list.disabled").data, "deb [snapshot=yes] http://a jammy main\n");
  EXPECT_TRUE(tree->contains("etc/apt/sources.list.d/vendor.sources"));
  EXPECT_EQ(tree->at("etc/apt/keyrings/vendor.gpg").data, "\x99key");
}

}  // namespace
}  // namespace internal::docker

// The Lumora pieces: version check, package lists, the /usr decision, and the snapshot pin and
// package freeze solved on the stub root with hostile addresses and package names.

#include "internal/docker/lumora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/docker/sysctl.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/yum_repositories.h"

namespace internal::docker {
namespace {

namespace llb = platform::buildengine::llb;
namespace vg = pkg::versiongate;
using ::testing::HasSubstr;
using testing::File;

TEST(LumoraTest, OnlyVersionFiveIsBuilt) {
  EXPECT_TRUE(initLumoraPackages("5"));
  for (const char* v : {"5.0", "", "4", " 5", "5\n"}) {
    auto s = initLumoraPackages(v);
    ASSERT_FALSE(s) << v;
    EXPECT_EQ(s.error().Message(), std::string("unsupported version of lumora - ") + v);
  }
}

TEST(LumoraTest, PackageListsKeepDuplicatesAndOrder) {
  ASSERT_EQ(kLumoraBaselinePackages.size(), 102u);
  EXPECT_EQ(std::count(kLumoraBaselinePackages.begin(), kLumoraBaselinePackages.end(), "hdparm"), 2);

  auto plain = LumoraPackageLists(pkg::types::PartitionFilesystemExt4, {});
  ASSERT_EQ(plain.install.size(), 111u);
  EXPECT_EQ(plain.install.front(), "iana-etc");
  EXPECT_EQ(plain.install[102], "linux");
  EXPECT_EQ(plain.install.back(), "aide");
  EXPECT_FALSE(plain.remove.has_value());

  pkg::types::PackageSpecs custom;
  custom.Present = {{"htop", "3.2-1"}, {"strace", ""}};
  custom.Absent = {{"telnet", "1.0"}};
  auto erofs = LumoraPackageLists(pkg::types::PartitionFilesystemErofs, custom);
  ASSERT_EQ(erofs.install.size(), 114u);
  EXPECT_EQ(erofs.install[111], "erofs-utils");
  EXPECT_EQ(erofs.install[112], "htop-3.2-1");
  EXPECT_EQ(erofs.install[113], "strace");
  EXPECT_EQ(erofs.remove, (std::vector<std::string>{"telnet"}));
}

TEST(LumoraTest, UsrLayoutFollowsBothGatesAndThePartition) {
  auto gates_of = [](const char* version, const char* os) {
    return vg::NewVersionGates({version, vg::SourceAnnotation}, {vg::WithOSName(os)});
  };
  auto none = gates_of("v1.35.0", "lumora");
  auto readonly_only = gates_of("v1.36.0", "lumora");
  auto both = gates_of("v1.37.0", "lumora");
  auto layout = [](const char* mode, const char* fs) {
    auto l = std::make_shared<pkg::types::DiskLayout>();
    l->Usr = std::make_shared<pkg::types::PartitionSpecs>(pkg::types::PartitionSpecs{mode, fs});
    return l;
  };
  auto no_usr = std::make_shared<pkg::types::DiskLayout>();
  struct Case {
    const char* what;
    const vg::VersionGates* gates;
    const pkg::types::DiskLayout* layout;
    bool immutable;
    const char* fs;
  };
  auto ro_erofs = layout("ReadOnly", "Erofs");
  auto rw_erofs = layout("ReadWrite", "Erofs");
  auto ro_ext4 = layout("ReadOnly", "Ext4");
  const Case cases[] = {
      {"both gates off", none.get(), ro_erofs.get(), false, "Ext4"},
      {"no gates at all", nullptr, ro_erofs.get(), false, "Ext4"},
      {"read-only gate alone", readonly_only.get(), ro_erofs.get(), true, "Ext4"},
      {"both gates, read-only erofs", both.get(), ro_erofs.get(), true, "Erofs"},
      {"both gates, read-write erofs", both.get(), rw_erofs.get(), false, "Erofs"},
      {"both gates, read-only ext4", both.get(), ro_ext4.get(), true, "Ext4"},
      {"no layout", both.get(), nullptr, false, "Ext4"},
      {"layout without /usr", both.get(), no_usr.get(), false, "Ext4"},
  };
  for (const auto& c : cases) {
    auto got = lumoraUsrLayout(c.gates, c.layout);
    EXPECT_EQ(got.Immutable, c.immutable) << c.what;
    EXPECT_EQ(got.UsrFilesystem, c.fs) << c.what;
  }
}

TEST(LumoraTest, SnapshotURLWithALineBreakIsRefused) {
  EXPECT_TRUE(CheckSnapshotRepoURL("https://s.example/a;b&c$(id)'\""));
  for (const char* url : {"https://s.example/\nenabled=0", "https://s.example/\r"}) {
    auto s = CheckSnapshotRepoURL(url);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("line break"));
  }
}

TEST(LumoraTest, EmptyPinAddsNoStep) {
  llb::State base = llb::Image("registry.invalid/stub/os:golden");
  auto a = postConfigureSnapshotRepos("", "", base).Marshal();
  auto b = base.Marshal();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Dump(), b->Dump());
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The base graph for each kind of bake, pinned; the install and removal steps carry the names as
// arguments of their own and the snapshot address as the pin script's argument.
TEST(LumoraTest, BaseGraphsMatchTheirPinnedDumps) {
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  pkg::types::PackageSpecs custom;
  custom.Present = {{"htop", "3.2-1"}, {"strace", ""}};
  custom.Absent = {{"telnet", "1.0"}};
  struct Case {
    const char* file;
    LumoraGraphConfig cfg;
  };
  const std::string sysctls = kLumoraBaseSysctls;
  const Case cases[] = {
      {"lumora_standard.dump", {.CustomSysctls = sysctls, .UsrFilesystem = "Ext4"}},
      {"lumora_snapshot_url.dump",
       {.CustomSysctls = sysctls, .UsrFilesystem = "Ext4", .SnapshotRepoURL = "https://s.example/snap;$(id)&'x'"}},
      {"lumora_snapshot_update.dump", {.CustomSysctls = sysctls, .UsrFilesystem = "Ext4", .SnapshotUpdateNumber = "17"}},
      {"lumora_snapshot_both.dump",
       {.CustomSysctls = sysctls, .UsrFilesystem = "Ext4", .SnapshotRepoURL = "https://s.example/snap",
        .SnapshotUpdateNumber = "17"}},
      {"lumora_erofs_custom.dump", {.CustomSysctls = sysctls, .CustomPackages = custom, .UsrFilesystem = "Erofs"}},
  };
  auto repos = NewYumRepositories({{.Name = "extra", .BaseURL = "https://m.example/extra"}}, {}, {}, "remove", "remove");
  ASSERT_TRUE(repos) << repos.error().Message();
  for (const auto& c : cases) {
    auto def = GetRawLumoraState("registry.invalid/stub/lumora:5", "registry.invalid/stub/k8s:1", "CA BUNDLE\n",
                                 *repos, c.cfg)
                   .Marshal();
    ASSERT_TRUE(def) << def.error().Message();
    const std::string got = def->Dump() + "\n";
    auto golden = std::filesystem::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, ReadFile(golden)) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

class LumoraStubSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  std::unique_ptr<testing::StubEngine> env_;
};

TEST_F(LumoraStubSolveTest, SnapshotPinWritesEachAddressExactly) {
  using testing::Dir;
  auto ref = env_->Push("os", {testing::StubRoot(),
                               {Dir("etc/yum.repos.d"),
                                File("etc/yum.repos.d/lumora.repo", "[lumora]\nenabled=0\n[lumora-src]\nenabled=1\n"),
                                File("etc/yum.repos.d/lumora-extras.repo", "[x]\nenabled=1\n")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  const char* urls[] = {
      "https://s.example/it's", "https://s.example/a;touch /pwned", "https://s.example/a&b=c",
      "https://s.example/$(id)`id`", "https://s.example/back\\slash\\n", "https://s.example/\"q\"/$releasever",
  };
  for (const char* url : urls) {
    auto tree = env_->Solve(postConfigureSnapshotRepos(url, "", llb::Image(*ref)));
    ASSERT_TRUE(tree) << url << ": " << tree.error().Message();
    const std::string line = std::string("snapshot=") + url + "\n";
    EXPECT_EQ(tree->at("etc/yum.repos.d/lumora.repo").data,
              "[lumora]\nenabled=1\n" + line + "[lumora-src]\nenabled=1\n" + line) << url;
    EXPECT_EQ(tree->at("etc/yum.repos.d/lumora-extras.repo").data, "[x]\nenabled=0\n") << url;
    EXPECT_FALSE(tree->contains("pwned")) << url;
    EXPECT_FALSE(tree->contains("etc/zopk/vars/updatenumber")) << url;
  }

  // The update number alone leaves the repository files as they are.
  auto tree = env_->Solve(postConfigureSnapshotRepos("", "42", llb::Image(*ref)));
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->at("etc/zopk/vars/updatenumber").data, "42");
  EXPECT_EQ(tree->at("etc/zopk/vars/updatenumber").mode & 07777, 0644u);
  EXPECT_EQ(tree->at("etc/yum.repos.d/lumora.repo").data, "[lumora]\nenabled=0\n[lumora-src]\nenabled=1\n");
}

TEST_F(LumoraStubSolveTest, PackageFreezeWritesTheInstalledNames) {
  using testing::Dir;
  auto ref = env_->Push(
      "os", {testing::StubRoot(),
             {testing::StandIn("usr/bin/zopk",
                               "[ \"$1 $2\" = \"list installed\" ] && printf '%s\\n' "
                               "'bash.x86_64 5.2-1 @lumora' 'gcc-c++.x86_64 12-1 @lumora' "
                               "'odd&name/x\\y.noarch 1-1 @custom' \"it's.noarch 1-1 @custom\""),
              Dir("etc/zopk"), File("etc/zopk/zopk.conf", "[main]\nexcludepkgs\nkeep=excludepkgs\n")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  auto tree = env_->Solve(lumoraPackageFreeze(llb::Image(*ref)));
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->at("etc/zopk/zopk.conf").data,
            "[main]\nexcludepkgs=bash.x86_64 gcc-c++.x86_64 odd&name/x\\y.noarch it's.noarch\nkeep=excludepkgs\n");
  EXPECT_EQ(testing::Calls(*tree), "zopk list installed\n");
}

}  // namespace
}  // namespace internal::docker

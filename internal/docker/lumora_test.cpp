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
#include "internal/docker/texts.h"
#include "internal/docker/yum_repositories.h"

namespace internal::docker {
namespace {

namespace llb = platform::buildengine::llb;
namespace vg = pkg::versiongate;
using ::testing::HasSubstr;
using testing::File;

// The version has to match the string "5" exactly. The near misses in the loop show that nothing
// is trimmed or parsed: "5.0", a leading space and a trailing newline are all refused, and the
// refused text is repeated unchanged at the end of the error.
TEST(LumoraTest, OnlyVersionFiveIsBuilt) {
  EXPECT_TRUE(initLumoraPackages("5"));
  for (const char* v : {"5.0", "", "4", " 5", "5\n"}) {
    auto s = initLumoraPackages(v);
    ASSERT_FALSE(s) << v;
    EXPECT_EQ(s.error().Message(), std::string("unsupported version of lumora - ") + v);
  }
}

// The exact sizes and positions matter because the lists feed one install command whose argument
// order is pinned elsewhere in these tests. The plain Ext4 list is the 102 baseline names followed
// by 9 more, from "linux" at index 102 to "aide" at index 110.
TEST(LumoraTest, PackageListsKeepDuplicatesAndOrder) {
  ASSERT_EQ(kLumoraBaselinePackages.size(), 102u);
  // The duplicate is part of the expected list. Removing it would shrink the baseline to 101 and
  // shift the indexes checked below.
  EXPECT_EQ(std::count(kLumoraBaselinePackages.begin(), kLumoraBaselinePackages.end(), "hdparm"), 2);

  auto plain = LumoraPackageLists(pkg::types::PartitionFilesystemExt4, {});
  ASSERT_EQ(plain.install.size(), 111u);
  EXPECT_EQ(plain.install.front(), "iana-etc");
  EXPECT_EQ(plain.install[102], "linux");
  EXPECT_EQ(plain.install.back(), "aide");
  // With no absent packages the removal list has no value at all, which is different from a list
  // that is present but empty.
  EXPECT_FALSE(plain.remove.has_value());

  pkg::types::PackageSpecs custom;
  custom.Present = {{"htop", "3.2-1"}, {"strace", ""}};
  custom.Absent = {{"telnet", "1.0"}};
  // Erofs adds one name straight after the 111 common ones, then the custom packages follow in the
  // order given: 111 + 1 + 2 = 114.
  auto erofs = LumoraPackageLists(pkg::types::PartitionFilesystemErofs, custom);
  ASSERT_EQ(erofs.install.size(), 114u);
  EXPECT_EQ(erofs.install[111], "erofs-utils");
  // A version is joined to the name with a hyphen, while an empty version leaves the bare name,
  // without a trailing hyphen.
  EXPECT_EQ(erofs.install[112], "htop-3.2-1");
  EXPECT_EQ(erofs.install[113], "strace");
  // The removal list drops the version, so telnet 1.0 is removed by name whatever version is
  // installed.
  EXPECT_EQ(erofs.remove, (std::vector<std::string>{"telnet"}));
}

// The layout yields two separate answers, whether /usr is immutable and which filesystem it uses,
// and the table varies the gates and the partition independently to show that neither answer
// implies the other.
TEST(LumoraTest, UsrLayoutFollowsBothGatesAndThePartition) {
  auto gates_of = [](const char* version, const char* os) {
    return vg::NewVersionGates({version, vg::SourceAnnotation}, {vg::WithOSName(os)});
  };
  // The three versions step through the gates: 1.35 has neither open, 1.36 opens the read-only
  // one, and 1.37 opens the filesystem choice as well.
  auto none = gates_of("v1.35.0", "lumora");
  auto readonly_only = gates_of("v1.36.0", "lumora");
  auto both = gates_of("v1.37.0", "lumora");
  // Returns a shared pointer, which the test keeps in a named variable because the case table
  // below stores raw pointers into these objects. A temporary passed straight into the table would
  // be destroyed before the loop reads it.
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
  // A null gate set or a null layout is a valid input and falls back to a mutable Ext4 /usr. With
  // the read-only gate alone, an Erofs request still gives Ext4 but becomes immutable; with both
  // gates, read-write Erofs keeps its filesystem and stays mutable.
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

// Repository files are read line by line, so a line break in the address could start a new setting
// such as enabled=0. Shell characters and quotes are accepted here, since the pin step has to
// write them literally; the solve test further down checks that it does.
TEST(LumoraTest, SnapshotURLWithALineBreakIsRefused) {
  EXPECT_TRUE(CheckSnapshotRepoURL("https://s.example/a;b&c$(id)'\""));
  for (const char* url : {"https://s.example/\nenabled=0", "https://s.example/\r"}) {
    auto s = CheckSnapshotRepoURL(url);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr("line break"));
  }
}

// With both the address and the update number empty, the function must leave the graph unchanged.
// Comparing the dumps catches even a step that would do nothing, which would still alter the
// graph.
TEST(LumoraTest, EmptyPinAddsNoStep) {
  llb::State base = llb::Image("registry.invalid/stub/os:golden");
  auto a = postConfigureSnapshotRepos("", "", base).Marshal();
  auto b = base.Marshal();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Dump(), b->Dump());
}


// The base graph for each kind of bake, pinned; the install and removal steps carry the names as
// arguments of their own and the snapshot address as the pin script's argument.
TEST(LumoraTest, BaseGraphsMatchTheirPinnedDumps) {
  // Being set is enough, whatever the value. In update mode the golden file is rewritten first and
  // then read back, so the comparison below passes; the changed files have to be judged from their
  // diff.
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  pkg::types::PackageSpecs custom;
  custom.Present = {{"htop", "3.2-1"}, {"strace", ""}};
  custom.Absent = {{"telnet", "1.0"}};
  struct Case {
    const char* file;
    LumoraGraphConfig cfg;
  };
  const std::string sysctls = kLumoraBaseSysctls;
  // Fields left out of an initializer keep their defaults, so these cases cover no pin, address
  // alone, update number alone, both together, and Erofs with custom packages. The address in the
  // second case holds shell characters to pin how they appear in the graph.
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
    // The test stops at Marshal and solves nothing, so these files pin the shape of the graph and
    // not the image it yields. The stub solve tests below check the resulting files.
    auto def = GetRawLumoraState("registry.invalid/stub/lumora:5", "registry.invalid/stub/k8s:1", "CA BUNDLE\n",
                                 *repos, c.cfg)
                   .Marshal();
    ASSERT_TRUE(def) << def.error().Message();
    // The added newline is part of the stored format. It has to be there both when writing and
    // when comparing, or every golden file would differ by one byte.
    const std::string got = def->Dump() + "\n";
    auto golden = std::filesystem::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it. Binary mode keeps line endings as they are.
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

// Removing the SSH server appends the 20 SSH tags to the 33 base tags, giving 53. The two size
// checks come first so that a change to either list fails here, before the per-case counts become
// confusing.
TEST(LumoraTest, SSHSkipTagsOnlyWhenTheServerIsRemoved) {
  ASSERT_EQ(kLumoraBaseSkipTags.size(), 33u);
  ASSERT_EQ(kLumoraSSHSkipTags.size(), 20u);
  using Pkgs = pkg::types::List<pkg::types::Package>;
  struct Case {
    const char* what;
    Pkgs present, absent;
    size_t tags;
  };
  // What counts is the exact name in the absent list, at any position and with or without a
  // version. Removing openssh-clients does not match, and openssh in the present list has no
  // effect.
  const Case cases[] = {
      {"nothing custom", {}, {}, 33},
      {"openssh-server removed", {}, {{"openssh-server", ""}}, 53},
      {"openssh removed with a version", {}, {{"vim", ""}, {"openssh", "9.1"}}, 53},
      {"another package removed", {}, {{"openssh-clients", ""}}, 33},
      {"openssh installed", {{"openssh", ""}}, {}, 33},
  };
  for (const auto& c : cases) {
    pkg::types::PackageSpecs custom;
    custom.Present = c.present;
    custom.Absent = c.absent;
    auto def = lumoraCompliance(llb::Image("registry.invalid/stub/lumora:5"), custom).Marshal();
    ASSERT_TRUE(def) << def.error().Message();
    const std::string dump = def->Dump();
    // The tags are read back out of the dumped command line, because the function returns a graph
    // and not the list itself.
    const size_t at = dump.find("--skip-tags ");
    ASSERT_NE(at, std::string::npos) << c.what;
    // The marker "--skip-tags " is 12 characters long, so the list starts at at + 12 and runs up
    // to the next space. This relies on the tags being joined by commas without spaces.
    const std::string tags = dump.substr(at + 12, dump.find(' ', at + 12) - at - 12);
    // N tags are separated by N - 1 commas, so 52 commas mean 53 tags.
    EXPECT_EQ(static_cast<size_t>(std::count(tags.begin(), tags.end(), ',')) + 1, c.tags) << c.what << ": " << tags;
    EXPECT_TRUE(tags.starts_with("LUMR-50-000003,LUMR-50-000005,")) << c.what;
    if (c.tags == 53) {
      // The expected tail begins with restart_resolved, the last base tag, followed by the 20 SSH
      // tags. That proves the SSH tags come after the whole base list and in this order.
      EXPECT_TRUE(tags.ends_with(",restart_resolved,LUMR-50-000069,LUMR-50-000079,LUMR-50-000188,"
                                                 "LUMR-50-000200,LUMR-50-000201,LUMR-50-000203,LUMR-50-000207,"
                                                 "LUMR-50-000208,LUMR-50-000211,LUMR-50-000212,LUMR-50-000213,"
                                                 "LUMR-50-000214,LUMR-50-000215,LUMR-50-000216,LUMR-50-000217,"
                                                 "LUMR-50-000218,LUMR-50-000219,LUMR-50-000220,LUMR-50-000221,"
                                                 "LUMR-50-000239"))
          << tags;
    }
  }
}

// Pins the full compliance graph for the longer tag list, covering the parts of the command that
// the tag counts above do not look at.
TEST(LumoraTest, ComplianceGraphMatchesItsPinnedDump) {
  pkg::types::PackageSpecs custom;
  custom.Absent = {{"openssh-server", ""}};
  auto def = lumoraCompliance(llb::Image("registry.invalid/stub/lumora:5"), custom).Marshal();
  ASSERT_TRUE(def) << def.error().Message();
  const std::string got = def->Dump() + "\n";
  auto golden = std::filesystem::path(OZV_TEST_SRCDIR) / "testdata" / "lumora_compliance_no_ssh.dump";
  if (std::getenv("OZV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << "OZV_UPDATE_GOLDEN=1 rewrites " << golden;
}

// The option has to fill a whole line and be set to y or m. A trailing space, a carriage return, a
// longer option name or a prefix all fail the match, while the last line may lack its newline.
TEST(LumoraTest, KernelConfigMustEnableErofs) {
  const std::pair<const char*, bool> cases[] = {
      {"CONFIG_EROFS_FS=y\n", true},
      {"CONFIG_A=y\nCONFIG_EROFS_FS=m\nCONFIG_B=n", true},
      {"# Kernel configuration from: /boot/config-6.1\nCONFIG_EROFS_FS=y", true},
      {"# CONFIG_EROFS_FS is not set\n", false},
      {"CONFIG_EROFS_FS=y \n", false},
      {"CONFIG_EROFS_FS=n\n", false},
      {"CONFIG_EROFS_FS_ZIP=y\n", false},
      {"XCONFIG_EROFS_FS=y\n", false},
      {"CONFIG_EROFS_FS=y\r\n", false},
  };
  for (const auto& [config, ok] : cases) EXPECT_EQ(static_cast<bool>(verifyKernelSupportsErofs(config)), ok) << config;
  // An empty config gets its own error, so a failed export is not mistaken for a kernel built
  // without the option. Any non-empty text, such as "x" below, is treated as a real config.
  auto empty = verifyKernelSupportsErofs("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "kernel config could not be exported from the image; cannot verify CONFIG_EROFS_FS");
  EXPECT_THAT(verifyKernelSupportsErofs("x").error().Message(),
              HasSubstr("CONFIG_EROFS_FS is not enabled in the shipped Lumora kernel"));
}

// Runs the graphs on a stub engine so that tests can inspect the resulting files and the recorded
// calls. googletest creates a new fixture object for each test, so every test starts its own
// engine.
class LumoraStubSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing returns a reason when the host lacks something the engine needs, and the test is
    // then skipped instead of failing. A skip or a fatal failure in SetUp also keeps the test body
    // from running, so the bodies can use env_ without a null check.
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  std::unique_ptr<testing::StubEngine> env_;
};

TEST_F(LumoraStubSolveTest, SnapshotPinWritesEachAddressExactly) {
  using testing::Dir;
  // The main repository file has two sections with opposite enabled values, and a second file
  // starts out enabled. Together they show that the pin turns on every section of lumora.repo and
  // turns off the other file.
  auto ref = env_->Push("os", {testing::StubRoot(),
                               {Dir("etc/yum.repos.d"),
                                File("etc/yum.repos.d/lumora.repo", "[lumora]\nenabled=0\n[lumora-src]\nenabled=1\n"),
                                File("etc/yum.repos.d/lumora-extras.repo", "[x]\nenabled=1\n")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  // These are C++ literals, so "\\n" is a backslash followed by the letter n and not a line break.
  // The set covers quotes, command separators, ampersands, command substitution, backslashes and a
  // dollar variable, each of which a shell or a sed replacement could alter.
  const char* urls[] = {
      "https://s.example/it's", "https://s.example/a;touch /pwned", "https://s.example/a&b=c",
      "https://s.example/$(id)`id`", "https://s.example/back\\slash\\n", "https://s.example/\"q\"/$releasever",
  };
  for (const char* url : urls) {
    // Each round starts again from the pushed image, so a snapshot line from one address cannot
    // carry over into the next result.
    auto tree = env_->Solve(postConfigureSnapshotRepos(url, "", llb::Image(*ref)));
    ASSERT_TRUE(tree) << url << ": " << tree.error().Message();
    const std::string line = std::string("snapshot=") + url + "\n";
    // The snapshot line goes directly after the enabled line of each section, so both sections
    // carry it.
    EXPECT_EQ(tree->at("etc/yum.repos.d/lumora.repo").data,
              "[lumora]\nenabled=1\n" + line + "[lumora-src]\nenabled=1\n" + line) << url;
    EXPECT_EQ(tree->at("etc/yum.repos.d/lumora-extras.repo").data, "[x]\nenabled=0\n") << url;
    // Had the "a;touch /pwned" address been run by a shell, this file would exist. Paths in the
    // tree have no leading slash.
    EXPECT_FALSE(tree->contains("pwned")) << url;
    // Without an update number the variable file is not created, not even as an empty one.
    EXPECT_FALSE(tree->contains("etc/zopk/vars/updatenumber")) << url;
  }

  // The update number alone leaves the repository files as they are.
  auto tree = env_->Solve(postConfigureSnapshotRepos("", "42", llb::Image(*ref)));
  ASSERT_TRUE(tree) << tree.error().Message();
  // The number is stored without a trailing newline.
  EXPECT_EQ(tree->at("etc/zopk/vars/updatenumber").data, "42");
  // The mask keeps the permission and special bits and drops any file type bits from the mode.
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
  // The bare excludepkgs line is replaced by the names joined with spaces. The line
  // keep=excludepkgs stays as it was, which shows that the match covers a whole line and not just
  // the word.
  EXPECT_EQ(tree->at("etc/zopk/zopk.conf").data,
            "[main]\nexcludepkgs=bash.x86_64 gcc-c++.x86_64 odd&name/x\\y.noarch it's.noarch\nkeep=excludepkgs\n");
  EXPECT_EQ(testing::Calls(*tree), "zopk list installed\n");
}

// Solves the complete base graph once with every option in use, then checks it from three sides:
// the recorded calls in order, the files with mode, owner and content, and the paths that must be
// gone.
TEST_F(LumoraStubSolveTest, BaseGraphRunsItsCallsInOrderAndLeavesItsFiles) {
  using testing::Dir;
  // The starting image holds the files the graph edits, moves or deletes, with values that differ
  // from the expected ones. For example, apparmor.service starts as 0755 so that the 0644 checked
  // later must come from the graph.
  std::vector<testing::LayerEntry> lumora = {
      testing::StandIn("usr/bin/zopk"), testing::StandIn("usr/bin/mkinitrd"),
      Dir("boot"), File("boot/lumora.cfg", "lumora_cmdline=init=/lib/systemd/systemd apparmor=0\nother=1\n"),
      Dir("etc/tuned"), File("etc/tuned/tuned-main.conf", "daemon = 1\nprofile_dirs = /old\n"),
      File("usr/lib/systemd/system/apparmor.service", "[Unit]\n", 0755),
      Dir("etc/yum.repos.d"), File("etc/yum.repos.d/lumora.repo", "[lumora]\nenabled=0\n"),
      File("etc/yum.repos.d/lumora-updates.repo", "[u]\nenabled=1\n"),
      Dir("etc/pki"), Dir("etc/pki/tls"), Dir("etc/pki/tls/certs"), Dir("etc/modules-load.d"), Dir("etc/sysctl.d"),
      Dir("etc/cloud/cloud.cfg.d"), File("etc/cloud/cloud.cfg.d/99-disable-networking-config.cfg", "x"),
      Dir("usr/libexec"), Dir("etc/systemd/scripts"), Dir("etc/systemd/network"),
      File("etc/systemd/network/99-dhcp-en.network", "x")};
  // The dispatcher files are added to the Kubernetes image and not to the OS image, so finding
  // them under usr/bin and etc later proves they were copied across.
  std::vector<testing::LayerEntry> k8s = testing::DistributionRoot("{}");
  for (auto e : {Dir("networkd-dispatcher-2.1"), File("networkd-dispatcher-2.1/networkd-dispatcher", "#!nd\n", 0755),
                 File("networkd-dispatcher-2.1/networkd-dispatcher.service", "[Service]\n"),
                 File("networkd-dispatcher-2.1/networkd-dispatcher.conf", "OPTS=\n")})
    k8s.push_back(e);
  auto os_ref = env_->Push("lumora", {testing::StubRoot(), lumora});
  ASSERT_TRUE(os_ref) << os_ref.error().Message();
  auto k8s_ref = env_->Push("k8s", {k8s});
  ASSERT_TRUE(k8s_ref) << k8s_ref.error().Message();

  // The name has a space and capitals on purpose: the file is expected as extra-repo.repo below.
  auto repos = NewYumRepositories({{.Name = "Extra Repo", .BaseURL = "https://m.example/x"}}, {}, {}, "", "remove");
  ASSERT_TRUE(repos) << repos.error().Message();
  pkg::types::PackageSpecs custom;
  custom.Present = {{"htop", "3.2-1"}};
  custom.Absent = {{"telnet", "1.0"}};
  LumoraGraphConfig cfg{.CustomSysctls = "a=1\nb=2", .CustomPackages = custom, .UsrFilesystem = "Erofs",
                        .SnapshotRepoURL = "https://s.example/$(id)", .SnapshotUpdateNumber = "7"};
  auto tree = env_->Solve(GetRawLumoraState(*os_ref, *k8s_ref, "BUILD CA\n", *repos, cfg));
  ASSERT_TRUE(tree) << tree.error().Message();
  const auto& t = *tree;

  // The install line is built from LumoraPackageLists, so this test follows changes to the lists,
  // and their content is pinned by the list test above.
  std::string install = "zopk install -y";
  for (const auto& p : LumoraPackageLists("Erofs", custom).install) install += " " + p;
  // The whole log is compared as one string, so a missing, extra or reordered call fails. Toybox
  // is removed before the install and the custom removal comes after it; mkinitrd names erofs
  // because the config asks for Erofs.
  EXPECT_EQ(testing::Calls(t), "zopk clean all\nzopk makecache\nzopk update -y\nzopk remove -y toybox\n" + install +
                                   "\nzopk remove -y telnet\n"
                                   "systemctl enable apparmor\n"
                                   "systemctl disable conntrackd\n"
                                   "systemctl enable auditd\n"
                                   "systemctl enable networkd-dispatcher\n"
                                   "systemctl enable preserve-hostname-cloud-init-cfg.service\n"
                                   "systemctl enable cloud-init cloud-init-local\n"
                                   "systemctl enable chronyd\n"
                                   "mkinitrd --no-hostonly --with=erofs\n"
                                   "systemctl disable systemd-timesyncd.service\n");

  struct Want {
    std::string path;
    mode_t perm;
    std::string data;  // checked when not empty
  };
  // The kernel command line case starts from apparmor=0 and must end with a single apparmor=1 plus
  // the added options, leaving the following line alone. The snapshot address keeps its literal
  // $(id) through the full graph too.
  const Want wants[] = {
      {"boot/lumora.cfg", 0644,
       "lumora_cmdline=init=/lib/systemd/systemd apparmor=1 security=apparmor transparent_hugepage=madvise\nother=1\n"},
      {"etc/tuned/tuned-main.conf", 0644,
       "daemon = 1\nprofile_dirs = /usr/lib/tuned,/usr/lib/tuned/profiles,/etc/tuned,/etc/tuned/profiles\n"},
      {"usr/lib/systemd/system/apparmor.service", 0644, "[Unit]\n"},
      {"etc/pki/tls/certs/ca-bundle.crt", 0644, "BUILD CA\n"},
      {"etc/rpm/macros.netshared", 0644, "%_netsharedpath /proc:/sys:/dev\n"},
      {"etc/zopk/vars/updatenumber", 0644, "7"},
      // The pin ran before the default repositories were put aside.
      {"etc/yum.repos.d/lumora.repo.disabled", 0644, "[lumora]\nenabled=1\nsnapshot=https://s.example/$(id)\n"},
      {"etc/yum.repos.d/lumora-updates.repo.disabled", 0644, "[u]\nenabled=0\n"},
      {"etc/yum.repos.d/extra-repo.repo", 0644, ""},
      {"etc/sysctl.d/99-sysctl.conf", 0644, "a=1\nb=2"},
      {"etc/modules-load.d/kubernetes.conf", 0644, "overlay\nbr_netfilter\nnf_flow_table\n"},
      {"usr/bin/networkd-dispatcher", 0755, "#!nd\n"},
      {"etc/systemd/system/networkd-dispatcher.service", 0644, "[Service]\n"},
      {"etc/conf.d/networkd-dispatcher.conf", 0644, "OPTS=\n"},
      {"etc/networkd-dispatcher/routable.d/20-chrony", 0755, std::string(texts::kChronyRoutable)},
      {"etc/networkd-dispatcher/off.d/20-chrony", 0755, std::string(texts::kChronyOff)},
      {"etc/networkd-dispatcher/no-carrier.d/20-chrony", 0755, std::string(texts::kChronyNoCarrier)},
      {"etc/networkd-dispatcher/carrier.d", 0755, ""},
      {"usr/libexec/chrony-helper", 0644, std::string(texts::kChronyHelper)},
      {"usr/local/bin/preserve-hostname-cloud-init-cfg.sh", 0755, std::string(texts::kPreserveHostnameScript)},
      {"usr/local/bin/mk-setup-grub.sh", 0755, std::string(texts::kMkSetupGrub)},
      {"etc/locale.conf", 0755, "LANG=en_US.UTF-8\n"},
      {"etc/logrotate.d/rsyslog", 0755, std::string(texts::kLogrotateRsyslog)},
      {"etc/systemd/system/gandreld.service.d/afterdbus.conf", 0644, "[Unit]\nAfter=dbus.service\n"},
  };
  for (const auto& w : wants) {
    auto it = t.find(w.path);
    // This must be fatal, because the checks below dereference the iterator.
    ASSERT_NE(it, t.end()) << w.path;
    EXPECT_EQ(it->second.mode & 07777, w.perm) << w.path;
    EXPECT_EQ(it->second.uid, 0) << w.path;
    // Entries without expected data, such as the carrier.d directory and the extra repository
    // file, still have their presence, mode and owner checked.
    if (!w.data.empty()) {
      EXPECT_EQ(it->second.data, w.data) << w.path;
    }
  }
  // The first two paths are deleted outright, while lumora.repo is gone because it now carries the
  // .disabled suffix checked above.
  for (const char* gone : {"etc/cloud/cloud.cfg.d/99-disable-networking-config.cfg",
                           "etc/systemd/network/99-dhcp-en.network", "etc/yum.repos.d/lumora.repo"})
    EXPECT_FALSE(t.contains(gone)) << gone;
}

// The old VARIANT and VARIANT_ID lines are dropped in both cases, and new ones are appended at the
// end for an immutable image. VERSION_ID sits between them in the input to show that similar keys
// survive in place.
TEST_F(LumoraStubSolveTest, OsReleaseVariantFollowsImmutable) {
  using testing::Dir;
  const std::string os_release = "NAME=\"Lumora\"\nVARIANT_ID=old\nVERSION_ID=5\nVARIANT=\"Old\"\n";
  auto ref = env_->Push("os", {testing::StubRoot(), {Dir("usr/lib"), File("usr/lib/os-release", os_release)}});
  ASSERT_TRUE(ref) << ref.error().Message();
  const std::pair<bool, std::string> cases[] = {
      {false, "NAME=\"Lumora\"\nVERSION_ID=5\n"},
      {true, "NAME=\"Lumora\"\nVERSION_ID=5\nVARIANT_ID=immutable\nVARIANT=\"Immutable\"\n"},
  };
  for (const auto& [immutable, want] : cases) {
    auto tree = env_->Solve(lumoraMarkVariant(llb::Image(*ref), immutable));
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_EQ(tree->at("usr/lib/os-release").data, want) << immutable;
    // The helper file remains in the image with this mode in both cases, including the one that
    // appends no fields.
    EXPECT_EQ(tree->at("tmp/os-release-fields").mode & 07777, 0644u);
  }
}

}  // namespace
}  // namespace internal::docker

// The Lumora flavour as the driver uses it: construction from the bake's input, the graphs of
// its generalisation stage, and whole bakes solved on the stub root along both disk roads.

#include "internal/docker/lumora_baker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/docker/lumora.h"
#include "internal/docker/sysctl.h"
#include "internal/docker/sysprep.h"
#include "internal/docker/texts.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/testing/yumroots.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::docker::lumora_baker_test {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
namespace vg = pkg::versiongate;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::File;
using testing::LayerEntry;

/// Gates of a Kubernetes version: v1.35 has neither /usr gate, v1.36 the read-only one, v1.37 both.
std::shared_ptr<const vg::VersionGates> GatesOf(const char* version) {
  return vg::NewVersionGates({version, vg::SourceAnnotation}, {vg::WithOSName("lumora")});
}

std::shared_ptr<const pkg::types::DiskLayout> UsrLayout(const char* mode, const char* fs) {
  auto l = std::make_shared<pkg::types::DiskLayout>();
  l->Usr = std::make_shared<pkg::types::PartitionSpecs>(pkg::types::PartitionSpecs{mode, fs});
  return l;
}

BasicBakerInput Input(const std::string& os_image = "registry.invalid/stub/lumora:5",
                      const std::string& k8s_image = "registry.invalid/stub/k8s:1") {
  BasicBakerInput in;
  in.OSName = "lumora";
  in.OSVersion = "5";
  in.OSImage = os_image;
  in.KubernetesDistributionImage = k8s_image;
  in.CARoot = "IMAGE CA\n";
  in.BuildCARoot = "BUILD CA\n";
  in.RepositorySpec.Repomds = {{.Name = "Extra Repo", .BaseURL = "https://mirror.example/extra"}};
  in.RepositorySpec.BaseRepoLifecycle = "reenableAfterBake";
  in.RepositorySpec.CustomRepoLifecycle = "remove";
  in.VersionGates = GatesOf("v1.37.0");
  return in;
}

LumoraBaker& AsLumora(const std::unique_ptr<LinuxBaker>& b) { return dynamic_cast<LumoraBaker&>(*b); }

TEST(LumoraBakerTest, ConstructorFillsTheConfiguration) {
  BasicBakerInput in = Input();
  in.Sysctls = {{"vm.max_map_count", "262144"}};
  in.CustomPackages.Present = {{"htop", "3.2-1"}};
  in.RootlessGRUB = std::make_shared<RootlessGRUBIdentity>();
  in.Partitions = std::make_shared<PartitionBuildSpec>();
  in.PartitionsDir = "cache/partitions";
  in.Rootfs = std::make_shared<ConfigTreeOnly>();
  auto baker = NewLumoraBaker(in, "https://snap.example/5", "17", UsrLayout("ReadOnly", "Erofs"));
  ASSERT_TRUE(baker) << baker.error().Message();
  const LumoraBaker& b = AsLumora(*baker);
  EXPECT_EQ(b.Config.OSName, "lumora");
  EXPECT_EQ(b.Config.OSVersion, "5");
  EXPECT_EQ(b.Config.OSImage, in.OSImage);
  EXPECT_EQ(b.Config.KubernetesDistributionImage, in.KubernetesDistributionImage);
  EXPECT_EQ(b.Config.CARoot, "IMAGE CA\n");
  EXPECT_EQ(b.Config.BuildCARoot, "BUILD CA\n");
  EXPECT_EQ(b.Config.CustomSysctls, MergeSysctls(kLumoraBaseSysctls, in.Sysctls));
  EXPECT_THAT(b.Config.CustomSysctls, HasSubstr("vm.max_map_count=262144\n"));
  EXPECT_EQ(b.Config.CustomPackages.Present.size(), 1u);
  EXPECT_TRUE(b.Config.Immutable);
  EXPECT_EQ(b.Config.UsrFilesystem, "Erofs");
  ASSERT_TRUE(b.Config.PackageRepoSrcConfig);
  EXPECT_TRUE(b.Config.PackageRepoSrcConfig->ReenableDefaultRepos);
  EXPECT_TRUE(b.Config.PackageRepoSrcConfig->RemoveCustomRepos);
  ASSERT_TRUE(b.RepoConfigurator);
  EXPECT_TRUE(b.RepoConfigurator->Rendered.contains("extra-repo"));
  EXPECT_EQ(b.SnapshotRepoURL, "https://snap.example/5");
  EXPECT_EQ(b.SnapshotUpdateNumber, "17");
  EXPECT_EQ(b.VersionGates, in.VersionGates);
  EXPECT_EQ(b.RootlessGRUB, in.RootlessGRUB);
  EXPECT_EQ(b.Partitions, in.Partitions);
  EXPECT_EQ(b.PartitionsDir, "cache/partitions");
  EXPECT_EQ(b.Rootfs, in.Rootfs);

  // Without custom tunables the base set is kept byte for byte.
  auto plain = NewLumoraBaker(Input(), "", "", nullptr);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(AsLumora(*plain).Config.CustomSysctls, kLumoraBaseSysctls);
}

TEST(LumoraBakerTest, UsrLayoutComesFromTheGatesAndTheLayout) {
  struct Case {
    const char* what;
    const char* version;
    std::shared_ptr<const pkg::types::DiskLayout> layout;
    bool immutable;
    const char* fs;
  };
  const Case cases[] = {
      {"both gates off", "v1.35.0", UsrLayout("ReadOnly", "Erofs"), false, "Ext4"},
      {"only the read-only gate", "v1.36.0", UsrLayout("ReadOnly", "Erofs"), true, "Ext4"},
      {"both gates", "v1.37.0", UsrLayout("ReadOnly", "Erofs"), true, "Erofs"},
      {"both gates, read-write erofs", "v1.37.0", UsrLayout("ReadWrite", "Erofs"), false, "Erofs"},
      {"both gates, ext4", "v1.37.0", UsrLayout("ReadOnly", "Ext4"), true, "Ext4"},
      {"no layout", "v1.37.0", nullptr, false, "Ext4"},
  };
  for (const auto& c : cases) {
    BasicBakerInput in = Input();
    in.VersionGates = GatesOf(c.version);
    auto baker = NewLumoraBaker(in, "", "", c.layout);
    ASSERT_TRUE(baker) << c.what << ": " << baker.error().Message();
    EXPECT_EQ(AsLumora(*baker).Config.Immutable, c.immutable) << c.what;
    EXPECT_EQ(AsLumora(*baker).Config.UsrFilesystem, c.fs) << c.what;
  }
}

TEST(LumoraBakerTest, ConstructorRefusals) {
  struct Case {
    const char* what;
    void (*change)(BasicBakerInput&);
    std::string url;
    std::string want;  // start of the message
  };
  const Case cases[] = {
      {"no image", [](BasicBakerInput& in) { in.OSImage.clear(); }, "",
       "lumora baker: invalid basic baker input: docker/baker: OSImage is required"},
      {"unknown lifecycle", [](BasicBakerInput& in) { in.RepositorySpec.BaseRepoLifecycle = "sometimes"; }, "",
       "unknown repository lifecycle state for Base Repos: sometimes"},
      {"repository name with a line break",
       [](BasicBakerInput& in) { in.RepositorySpec.Repomds.Mutable()[0].Name = "a\n[evil]"; }, "",
       "custom repository \"a\\n[evil]\": the name holds a line break"},
      {"repository name that is a path", [](BasicBakerInput& in) { in.RepositorySpec.Repomds.Mutable()[0].Name = "a/b"; }, "",
       "custom repository \"a/b\": the name does not make a file name of its own"},
      {"package name that is two arguments",
       [](BasicBakerInput& in) { in.CustomPackages.Present = {{"htop --nogpgcheck", ""}}; }, "",
       "lumora baker: docker: present package name \"htop --nogpgcheck\""},
      {"absent package that is an option", [](BasicBakerInput& in) { in.CustomPackages.Absent = {{"-y", ""}}; }, "",
       "lumora baker: docker: absent package name \"-y\""},
      {"snapshot URL with a line break", [](BasicBakerInput&) {}, "https://snap.example/\nenabled=0",
       "lumora baker: the snapshot repository URL \"https://snap.example/\\nenabled=0\" holds a line break"},
      {"snapshot URL with a password and a line break", [](BasicBakerInput&) {}, "https://u:s3cret@snap.example/\n",
       "lumora baker: the snapshot repository URL \"https://u:xxxxx@snap.example/\\n\" holds a line break"},
  };
  for (const auto& c : cases) {
    BasicBakerInput in = Input();
    c.change(in);
    auto baker = NewLumoraBaker(in, c.url, "", nullptr);
    ASSERT_FALSE(baker) << c.what;
    EXPECT_THAT(baker.error().Message(), StartsWith(c.want)) << c.what;
  }
}

TEST(LumoraBakerTest, FactoryMakesItAndGetRawStateChecksTheVersion) {
  LinuxBakerInput in;
  static_cast<BasicBakerInput&>(in) = Input();
  in.SnapshotPin = "https://snap.example/5";
  in.SnapshotUpdateNumber = "3";
  in.DiskLayout = UsrLayout("ReadOnly", "Ext4");
  auto baker = NewLinuxBakerFactory(in).CreateLinuxBaker(Context::Background());
  ASSERT_TRUE(baker) << baker.error().Message();
  EXPECT_EQ(AsLumora(*baker).SnapshotRepoURL, "https://snap.example/5");
  EXPECT_EQ(AsLumora(*baker).SnapshotUpdateNumber, "3");
  EXPECT_TRUE(AsLumora(*baker).Config.Immutable);

  platform::testing::CapturedLog log;
  auto raw = (*baker)->GetRawState(Context::Background());
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"Building Lumora Layer\""));

  in.OSVersion = "5.0";
  auto five_oh = NewLinuxBakerFactory(in).CreateLinuxBaker(Context::Background());
  ASSERT_TRUE(five_oh) << five_oh.error().Message();
  auto st = (*five_oh)->GetRawState(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported version of lumora - 5.0");

  // An empty version is refused as basic input already; GetRawState refuses it too.
  in.OSVersion = "";
  auto empty = NewLinuxBakerFactory(in).CreateLinuxBaker(Context::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "lumora baker: invalid basic baker input: docker/baker: OSVersion is required");
  AsLumora(*baker).Config.OSVersion = "";
  st = (*baker)->GetRawState(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported version of lumora - ");
}

// The export scripts run under bash in the image; a syntax slip would only show in a real bake.
TEST(ExportScriptsTest, ParseAndPassShellcheck) {
  const std::pair<const char*, std::string_view> scripts[] = {
      {"export-packages-rpm-arch.sh", texts::kExportPackagesRpmArch},
      {"export-packages-rpm.sh", texts::kExportPackagesRpm},
      {"export-kernel-config.sh", texts::kExportKernelConfig},
      {"export-system-info-lumora.sh", texts::kExportSystemInfoLumora},
      {"export-system-info-rhel.sh", texts::kExportSystemInfoRhel},
  };
  platform::testing::TempDir dir;
  const bool shellcheck = system("command -v shellcheck >/dev/null") == 0;
  for (const auto& [name, text] : scripts) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    auto bash = platform::testing::RunShell("bash -n " + path);
    EXPECT_EQ(bash.status, 0) << name << ": " << bash.output;
    if (!shellcheck) continue;
    auto check = platform::testing::RunShell("shellcheck " + path);
    EXPECT_EQ(check.status, 0) << name << ": " << check.output;
  }
}

std::string DumpOf(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

const RootlessGRUBIdentity kImmutableBoot{.RootID = "PARTLABEL=Root",
                                          .RootFstype = "ext4",
                                          .BootUUID = "0f0e0d0c-0b0a-4908-8706-050403020100",
                                          .KernelParameters = {"console=ttyS0"},
                                          .Fstab = "PARTLABEL=Root / ext4 defaults 0 1\n"};

PartitionBuildSpec ImmutablePlan(const std::string& usr_fs) {
  return {.Immutable = true,
          .BootSizeBytes = 8 << 20,
          .UsrSizeBytes = 96 << 20,
          .RootSizeBytes = 64 << 20,
          .BootUUID = "0f0e0d0c-0b0a-4908-8706-050403020100",
          .UsrUUID = "2f2e2d2c-2b2a-4928-a726-252423222120",
          .RootUUID = "1f1e1d1c-1b1a-4918-9716-151413121110",
          .RootFilesystem = "Ext4",
          .UsrFilesystem = usr_fs,
          .OSName = "lumora",
          .SourceDateEpoch = 1700000000};
}

// The generalisation graphs of each kind of bake, pinned: the erofs export, the final graph and,
// with a plan, the partition images.
TEST(LumoraBakerTest, SysPrepGraphsMatchTheirPinnedDumps) {
  struct Case {
    const char* file;
    const char* version;
    const char* usr_fs;
    bool boot_and_plan;
  };
  const Case cases[] = {
      {"lumora_sysprep_standard.dump", "v1.35.0", "Ext4", false},
      {"lumora_sysprep_immutable_ext4.dump", "v1.37.0", "Ext4", false},
      {"lumora_sysprep_immutable_ext4_ingraph.dump", "v1.37.0", "Ext4", true},
      {"lumora_sysprep_erofs.dump", "v1.37.0", "Erofs", false},
      {"lumora_sysprep_erofs_ingraph.dump", "v1.37.0", "Erofs", true},
  };
  for (const auto& c : cases) {
    BasicBakerInput in = Input();
    in.VersionGates = GatesOf(c.version);
    if (c.boot_and_plan) {
      in.RootlessGRUB = std::make_shared<RootlessGRUBIdentity>(kImmutableBoot);
      in.Partitions = std::make_shared<PartitionBuildSpec>(ImmutablePlan(c.usr_fs));
    }
    auto baker = NewLumoraBaker(in, "", "", UsrLayout("ReadOnly", c.usr_fs));
    ASSERT_TRUE(baker) << baker.error().Message();
    auto graphs = AsLumora(*baker).sysPrepGraphs(llb::Image("registry.invalid/stub/os:golden"));
    std::string got;
    if (graphs.erofs_export) got += "# erofs /usr export\n" + DumpOf(*graphs.erofs_export);
    got += "# final\n" + DumpOf(graphs.final_state);
    if (c.boot_and_plan) {
      auto images = BuildPartitionImages(graphs.prepared, *in.Partitions);
      ASSERT_TRUE(images) << images.error().Message();
      got += "# partition images\n" + DumpOf(*images);
    }
    EXPECT_EQ(graphs.erofs_export.has_value(), std::string(c.usr_fs) == "Erofs") << c.file;
    auto golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    if (std::getenv("OZV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}


struct Shell {
  std::string out;
  int status;
};
Shell Host(const std::string& cmd) {
  auto r = platform::testing::RunShell(cmd);
  return {r.output, r.status};
}

/// What debugfs answers to request on the ext4 image, without its banner.
std::string Debugfs(const std::string& image, const std::string& request) {
  return Host("(debugfs -R '" + request + "' " + image + " 2>/dev/null)").out;
}

/// Whole bakes on the stub engine: base graph, compliance and generalisation, solved and
/// exported into a working directory of their own.
class LumoraBakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Missing().empty() || access("/usr/bin/mkfs.erofs", X_OK) != 0) return;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = env->release();
    std::vector<LayerEntry> k8s = testing::DistributionRoot("{}");
    for (auto& e : testing::NetworkdDispatcherTree()) k8s.push_back(std::move(e));
    auto ref = env_->Push("k8s", {k8s});
    ASSERT_TRUE(ref) << ref.error().Message();
    k8s_ = new std::string(*ref);
  }
  static void TearDownTestSuite() {
    delete env_;
    delete k8s_;
    env_ = nullptr;
    k8s_ = nullptr;
  }
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/mkfs.erofs", X_OK) != 0) GTEST_SKIP() << "needs erofs-utils";
    if (Host("command -v debugfs e2fsck fsck.erofs").status != 0) GTEST_SKIP() << "needs e2fsprogs";
    ASSERT_NE(env_, nullptr);
    fs::create_directories(work_.path() + "/cache");
    fs::create_directories(out_);
    cwd_ = std::make_unique<testing::ScopedCwd>(work_.path());
  }

  /// A Lumora image whose kernel tree holds kernel_config.
  std::string PushOS(const std::string& kernel_config) {
    auto ref = env_->Push("lumora", {testing::StubRoot(), testing::LumoraRoot(kernel_config)});
    EXPECT_TRUE(ref) << ref.error().Message();
    return ref ? *ref : "";
  }

  /// The baker of an immutable image on the newest gates, with custom packages that remove the
  /// SSH server and a pinned snapshot.
  std::unique_ptr<LinuxBaker> Baker(const std::string& os_ref, const std::string& usr_fs,
                                    std::function<void(BasicBakerInput&)> change = nullptr) {
    BasicBakerInput in = Input(os_ref, *k8s_);
    in.CustomPackages.Present = {{"htop", "3.2-1"}};
    in.CustomPackages.Absent = {{"openssh-server", ""}};
    in.Sysctls = {{"vm.max_map_count", "262144"}};
    if (change) change(in);
    auto baker = NewLumoraBaker(in, "https://snap.example/5;$(id)&'x'", "17", UsrLayout("ReadOnly", usr_fs.c_str()));
    EXPECT_TRUE(baker) << baker.error().Message();
    return baker ? std::move(*baker) : nullptr;
  }

  /// GetRawState, ApplyCompliance and SysPrep, as the driver calls them; progress kept.
  platform::errors::Status Bake(LinuxBaker& baker) {
    auto raw = baker.GetRawState(env_->Ctx());
    if (!raw) return platform::errors::Fail(raw.error());
    ::testing::internal::CaptureStderr();
    auto st = baker.SysPrep(env_->Ctx(), baker.ApplyCompliance(*raw), out_);
    progress_ = ::testing::internal::GetCapturedStderr();
    return st;
  }

  /// The calls the whole graph makes, in order.
  static std::string ExpectedCalls(const std::string& usr_fs, const pkg::types::PackageSpecs& custom) {
    std::string install = "zopk install -y";
    for (const auto& p : LumoraPackageLists(usr_fs, custom).install) install += " " + p;
    std::string tags;
    for (const auto* list : {&kLumoraBaseSkipTags, &kLumoraSSHSkipTags})
      for (const auto& t : *list) tags += (tags.empty() ? "" : ",") + t;
    const bool erofs = usr_fs == "Erofs";
    return "zopk clean all\nzopk makecache\nzopk update -y\nzopk remove -y toybox\n" + install +
           "\nzopk remove -y openssh-server\n"
           "systemctl enable apparmor\nsystemctl disable conntrackd\nsystemctl enable auditd\n"
           "systemctl enable networkd-dispatcher\nsystemctl enable preserve-hostname-cloud-init-cfg.service\n"
           "systemctl enable cloud-init cloud-init-local\nsystemctl enable chronyd\n"
           "mkinitrd --no-hostonly" + (erofs ? std::string(" --with=erofs") : "") +
           "\nsystemctl disable systemd-timesyncd.service\n"
           "systemctl enable rsyslog\n"
           "ansible-playbook --connection=local -i localhost, -u root "
           "/usr/share/ansible/stig-hardening/playbook.yml -v --skip-tags " + tags +
           " -e allow_service_restarts=false\n"
           "systemctl disable debug-shell\nsystemctl disable ctrl-alt-del.target\nsystemctl mask ctrl-alt-del.target\n"
           "zopk list installed\n"
           "rpm -qa --queryformat %{NAME}.%{ARCH}\\t%{VERSION}-%{RELEASE}\\n\n"
           "zopk list installed\n" +
           (erofs ? "mkfs.erofs -zzstd,level=12 /tmp/usr.erofs /usr\n" : "") +
           "zopk -y clean all\npasswd -l root\n";
  }

  /// The artefacts every bake exports, from what the export scripts left in the image.
  void CheckArtefacts(const std::string& kernel_config) {
    auto packages = nlohmann::json::parse(testing::ReadHostFile(out_ + "/package_list.json"), nullptr, false);
    ASSERT_TRUE(packages.is_array()) << "[" << testing::ReadHostFile(out_ + "/package_list.json") << "]\n" << progress_;
    std::vector<std::string> rows;
    for (const auto& p : testing::StubInstalledPackages()) rows.push_back(p.name + "." + p.arch + "\t" + p.version);
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(packages.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(packages[i]["package"].get<std::string>() + "\t" + packages[i]["version"].get<std::string>(), rows[i]);
    }
    EXPECT_EQ(testing::ReadHostFile(out_ + "/kernel_config"),
              "# Kernel configuration from: /lib/modules/6.1.10-lumora/build/.config\n" + kernel_config);
    auto info = nlohmann::json::parse(testing::ReadHostFile(out_ + "/system_info.json"), nullptr, false);
    ASSERT_TRUE(info.is_object()) << testing::ReadHostFile(out_ + "/system_info.json");
    EXPECT_EQ(info["kernel_version"], "6.1.10-1.lm5");
    EXPECT_EQ(info["os"], (nlohmann::json{{"name", "Lumora"}, {"version", "5.0"}, {"description", "Lumora 5.0"},
                                          {"family", "LumoraOS"}, {"pkg_mgr", "zopk"}}));
    EXPECT_EQ(info["python_version"], "not installed");
    EXPECT_EQ(info["selinux"], (nlohmann::json{{"status", "disabled"}}));
    EXPECT_TRUE(info["boot_parameters"].is_string());
    EXPECT_TRUE(fs::exists(out_ + "/repo_sources.tgz"));
    EXPECT_TRUE(fs::exists(out_ + "/kernel_tunables.tgz"));
    EXPECT_FALSE(fs::exists("lumora-final.tar"));
  }

  static testing::StubEngine* env_;
  static std::string* k8s_;
  platform::testing::TempDir work_;
  std::string out_ = work_.path() + "/artefacts";
  std::unique_ptr<testing::ScopedCwd> cwd_;
  std::string progress_;
};
testing::StubEngine* LumoraBakeTest::env_ = nullptr;
std::string* LumoraBakeTest::k8s_ = nullptr;

/// For SysPrep alone on the raw image, which holds no custom repository file to remove.
void NoCustomRepository(BasicBakerInput& in) { in.RepositorySpec.Repomds = {}; }

const char kErofsKernel[] = "CONFIG_EXT4_FS=y\nCONFIG_EROFS_FS=y\n";

// Erofs /usr, booted from a configuration made in the graph and laid out in images made in the
// graph; the root file system also unpacked whole, as the loop-device disk takes it.
TEST_F(LumoraBakeTest, ErofsUsrOnBothDiskRoads) {
  const std::string os = PushOS(kErofsKernel);
  auto baker = Baker(os, "Erofs", [](BasicBakerInput& in) {
    in.RootlessGRUB = std::make_shared<RootlessGRUBIdentity>(kImmutableBoot);
    in.Partitions = std::make_shared<PartitionBuildSpec>(ImmutablePlan("Erofs"));
    in.PartitionsDir = "cache/partitions";
  });
  ASSERT_TRUE(baker);
  // Leftovers of a killed bake: a stale archive, and the image directory replaced by a link.
  const std::string victim = work_.path() + "/victim";
  fs::create_directories(victim);
  std::ofstream(victim + "/keep") << "keep\n";
  fs::create_directory_symlink(victim, "usr-erofs");
  fs::create_symlink(victim + "/keep", "usr-erofs.tar");

  auto st = Bake(*baker);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << progress_;

  const testing::Tree t = testing::ReadHostTree("mount");
  BasicBakerInput in = Input();
  in.CustomPackages.Present = {{"htop", "3.2-1"}};
  in.CustomPackages.Absent = {{"openssh-server", ""}};
  EXPECT_EQ(testing::Calls(t), ExpectedCalls("Erofs", in.CustomPackages));
  CheckArtefacts(kErofsKernel);

  struct Want {
    std::string path;
    mode_t perm;
    std::string data;  // checked when not empty
  };
  std::string freeze = "excludepkgs=";
  for (const auto& p : testing::StubInstalledPackages()) freeze += p.name + "." + p.arch + " ";
  freeze.pop_back();
  const Want wants[] = {
      {"usr/lib/os-release", 0644,
       "NAME=\"Lumora\"\nVERSION_ID=5.0\nPRETTY_NAME=\"Lumora 5.0\"\nVARIANT_ID=immutable\nVARIANT=\"Immutable\"\n"},
      {"etc/zopk/zopk.conf", 0644, "[main]\ngpgcheck=1\n" + freeze + "\n"},
      {"etc/pki/tls/certs/ca-bundle.crt", 0644, "IMAGE CA\n"},
      {"etc/zopk/vars/updatenumber", 0644, "17"},
      // Re-enabled after the bake, pinned to the snapshot; the custom repository removed.
      {"etc/yum.repos.d/lumora.repo", 0644, "[lumora]\nname=Lumora\nenabled=1\nsnapshot=https://snap.example/5;$(id)&'x'\n"},
      {"etc/yum.repos.d/lumora-updates.repo", 0644, "[lumora-updates]\nname=Updates\nenabled=0\n"},
      {"usr/share/ansible/stig-hardening/handlers/main.yml", 0644, std::string(texts::kStigHandlers)},
      {"etc/sysctl.d/99-sysctl.conf", 0644, ""},
      {"usr/bin/goss", 0755, ""},
      {"var/log/audit/audit.log", 0644, ""},
      {"etc/networkd-dispatcher/routable.d/20-chrony", 0755, std::string(texts::kChronyRoutable)},
      {"usr/bin/networkd-dispatcher", 0755, ""},
      {"tmp/export-packages.sh", 0755, std::string(texts::kExportPackagesRpmArch)},
      {"tmp/export-kernel-config.sh", 0755, std::string(texts::kExportKernelConfig)},
      {"tmp/export-system-info.sh", 0755, std::string(texts::kExportSystemInfoLumora)},
      {"etc/fstab", 0644, kImmutableBoot.Fstab},
      {"boot/grub2/grub.cfg", 0600, ""},
  };
  for (const auto& w : wants) {
    auto it = t.find(w.path);
    ASSERT_NE(it, t.end()) << w.path;
    EXPECT_EQ(it->second.mode & 07777, w.perm) << w.path;
    EXPECT_EQ(it->second.uid, 0) << w.path;
    EXPECT_EQ(it->second.gid, 0) << w.path;
    if (!w.data.empty()) {
      EXPECT_EQ(it->second.data, w.data) << w.path;
    }
  }
  for (const char* gone : {"tmp/usr.erofs", "etc/rpm/macros.netshared", "root/anaconda-ks.cfg",
                           "etc/ssl/provider_fips.cnf", "etc/yum.repos.d/extra-repo.repo",
                           "etc/yum.repos.d/lumora.repo.disabled", "tmp/installed-packages-raw.json"})
    EXPECT_FALSE(t.contains(gone)) << gone;

  // The loop-device road: the image in usr-erofs, the scratch archive gone, the link's target
  // untouched.
  EXPECT_FALSE(fs::exists("usr-erofs.tar"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status("usr-erofs")));
  EXPECT_TRUE(testing::ReadHostFile(victim + "/keep") == "keep\n") << "written through the link";
  EXPECT_FALSE(fs::exists(victim + "/usr.erofs"));
  auto extracted = Host("fsck.erofs --extract=" + work_.path() + "/usr-tree usr-erofs/usr.erofs 2>&1");
  ASSERT_EQ(extracted.status, 0) << extracted.out;
  EXPECT_EQ(testing::ReadHostFile(work_.path() + "/usr-tree/share/marker"), "usr content\n");
  EXPECT_TRUE(fs::exists(work_.path() + "/usr-tree/lib/os-release"));

  // The in-graph road: /usr is the same image, and the root partition does not carry it.
  const std::string parts = "cache/partitions/";
  EXPECT_EQ(Host("cmp " + parts + "usr.img usr-erofs/usr.erofs").status, 0);
  EXPECT_EQ(Host("e2fsck -fn " + parts + "root.img").status, 0);
  const std::string tmp = Debugfs(parts + "root.img", "ls -l /tmp");
  EXPECT_THAT(tmp, HasSubstr("export-packages.sh"));
  EXPECT_THAT(tmp, Not(HasSubstr("usr.erofs")));
  EXPECT_EQ(Debugfs(parts + "root.img", "cat /etc/fstab"), kImmutableBoot.Fstab);
  EXPECT_THAT(Debugfs(parts + "boot.img", "cat /grub2/grub.cfg"),
              HasSubstr("rootfstype=ext4"));
}

// Ext4 /usr laid out in images made by the image's own mke2fs; only /etc reaches the host. The
// kernel's erofs support is not asked for.
TEST_F(LumoraBakeTest, ImmutableExt4ImagesInTheGraph) {
  const char kernel[] = "CONFIG_EXT4_FS=y\n# CONFIG_EROFS_FS is not set\n";
  const std::string os = PushOS(kernel);
  auto baker = Baker(os, "Ext4", [](BasicBakerInput& in) {
    in.RootlessGRUB = std::make_shared<RootlessGRUBIdentity>(kImmutableBoot);
    in.Partitions = std::make_shared<PartitionBuildSpec>(ImmutablePlan("Ext4"));
    in.PartitionsDir = "cache/partitions";
    in.Rootfs = std::make_shared<ConfigTreeOnly>();
  });
  ASSERT_TRUE(baker);
  auto st = Bake(*baker);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << progress_;
  CheckArtefacts(kernel);
  EXPECT_FALSE(fs::exists("mount"));
  EXPECT_FALSE(fs::exists("usr-erofs"));
  EXPECT_EQ(testing::ReadHostFile("cache/mount/etc/zopk/vars/updatenumber"), "17");
  EXPECT_EQ(testing::ReadHostFile("cache/mount/etc/pki/tls/certs/ca-bundle.crt"), "IMAGE CA\n");

  const std::string parts = "cache/partitions/";
  for (const char* img : {"boot.img", "usr.img", "root.img"})
    EXPECT_EQ(Host("e2fsck -fn " + parts + img).status, 0) << img;
  EXPECT_EQ(Debugfs(parts + "usr.img", "cat /share/marker"), "usr content\n");
  EXPECT_THAT(Debugfs(parts + "usr.img", "cat /lib/os-release"),
              HasSubstr("\nVARIANT_ID=immutable\nVARIANT=\"Immutable\"\n"));
  EXPECT_THAT(Debugfs(parts + "root.img", "ls /usr"), Not(HasSubstr("share")));
  EXPECT_EQ(Debugfs(parts + "root.img", "cat /etc/pki/tls/certs/ca-bundle.crt"),
            "IMAGE CA\n");
  EXPECT_THAT(testing::Calls(testing::ReadHostTree("cache/mount")), "");  // /stub is not below etc
}

// The shipped kernel is checked after everything is exported: the bake fails with the artefacts
// in place. Without a kernel tree the configuration lists the kernel packages instead.
TEST_F(LumoraBakeTest, KernelWithoutErofsFailsAfterTheExport) {
  const std::pair<std::string, std::string> cases[] = {
      {"# CONFIG_EROFS_FS is not set\nCONFIG_EROFS_FS=y \n",
       "# Kernel configuration from: /lib/modules/6.1.10-lumora/build/.config\n"
       "# CONFIG_EROFS_FS is not set\nCONFIG_EROFS_FS=y \n"},
      {"", "# Kernel configuration not available in container build\n# Installed kernel packages:\n"
           "kernel-5.14.0-427.el9.x86_64\n"},
  };
  // A killed bake's image directory, deeper than the bake may hold folders open, is cleared too.
  ASSERT_TRUE(fs::create_directory("usr-erofs"));
  ASSERT_TRUE(platform::testing::MakeDeepTree("usr-erofs", 3000));
  for (const auto& [config, exported] : cases) {
    const std::string os = PushOS(config);
    auto baker = Baker(os, "Erofs", NoCustomRepository);
    ASSERT_TRUE(baker);
    ::testing::internal::CaptureStderr();
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto st = baker->SysPrep(env_->Ctx(), llb::Image(os), out_);
    setrlimit(RLIMIT_NOFILE, &saved);
    progress_ = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st) << progress_;
    EXPECT_EQ(st.error().Message(),
              "kernel does not support erofs /usr partition: CONFIG_EROFS_FS is not enabled in the shipped Lumora "
              "kernel; this repo installs a prebuilt kernel RPM and cannot patch its .config, so the upstream "
              "Lumora kernel package must enable erofs support");
    EXPECT_EQ(testing::ReadHostFile(out_ + "/kernel_config"), exported);
    EXPECT_TRUE(fs::exists("usr-erofs/usr.erofs"));
    EXPECT_FALSE(fs::exists("usr-erofs/d"));
    EXPECT_TRUE(fs::exists("mount/etc/zopk/zopk.conf"));
    fs::remove_all("mount");
  }
}

// A failed erofs export ends SysPrep before the final solve, and leaves no scratch archive.
TEST_F(LumoraBakeTest, FailedErofsExportStopsBeforeTheFinalSolve) {
  const std::string os = PushOS(kErofsKernel);
  auto baker = Baker(os, "Erofs", NoCustomRepository);
  ASSERT_TRUE(baker);
  // No mkfs.erofs in the image: the step fails in the export solve.
  llb::State broken = llb::Image(os).Rm("/usr/sbin/mkfs.erofs").Rm("/usr/bin/mkfs.erofs");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(mkfifo("usr-erofs.tar", 0644), 0);  // left by a killed bake: neither blocks nor fails the next
  auto st = baker->SysPrep(env_->Ctx(), broken, out_);
  progress_ = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("error exporting erofs /usr image: error solving docker template: "));
  EXPECT_FALSE(fs::exists("usr-erofs.tar"));
  EXPECT_FALSE(fs::exists("lumora-final.tar"));
  EXPECT_FALSE(fs::exists("mount"));
  EXPECT_FALSE(fs::exists(out_ + "/kernel_config"));
}

}  // namespace
}  // namespace internal::docker::lumora_baker_test

#include "internal/bakery/metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "pkg/types/errors.h"
#include "platform/testing/testing.h"

namespace internal::bakery {
namespace {

namespace fs = std::filesystem;
namespace types = pkg::types;
namespace versiongate = pkg::versiongate;
using Json = nlohmann::ordered_json;

constexpr char kPassword[] = "S3cret!pw";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares got with testdata/metadata/<name>; OZV_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/metadata/" + name;
  if (std::getenv("OZV_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(got, Slurp(path)) << "golden file " << path;
}

void FillCommon(types::BaseBakeSpecs& s, const char* variant, const char* os, const char* version,
                const char* name) {
  s.VariantID = variant;
  s.OSSpecs = {os, version, std::string("registry.example.com/") + os + ":" + version};
  s.KubernetesSpec.Image =
      "registry.example.com/k8s/kubernetes-distribution-image:v1.36.0_corvan.1";
  s.DiskSpec.SizeMB = 20480;
  s.OVFSpec = {21, types::StringMap{{"team", "platform & ops"}}, 2, 4096};
  s.MetadataSpec.Name = name;
}

std::unique_ptr<types::LumoraBakeSpecs> Lumora() {
  auto s = std::make_unique<types::LumoraBakeSpecs>();
  FillCommon(*s, types::VariantLumora5Immutable, "lumora", "5.0",
             "lumora-5-amd64-v1.36.0---corvan.1-dev.1");
  s->DiskSpec.Layout = std::make_shared<types::DiskLayout>(
      types::DiskLayout{std::make_shared<types::PartitionSpecs>(types::PartitionSpecs{
                            types::PartitionModeReadOnly, types::PartitionFilesystemErofs}),
                        types::PartitionFilesystemXfs});
  s->PackageSpec.Present = {{"vim", "9.0"}, {"htop", ""}};
  s->RepoSpecs.Repomds = {{"base", "https://repo.example.com/lumora/5/base/", true, true, 10,
                           "https://snap.example.com/$releasever/$basearch/snap.list", false}};
  s->RepoSpecs.CustomRepoLifecycle = types::RepositoryLifecycleRemove;
  s->RepoSpecs.BaseRepoLifecycle = types::RepositoryLifecycleReenableAfterBake;
  s->SysctlList = {{"net.ipv4.ip_forward", "1"}};
  s->ServiceList = {{"containerd.service", types::ServiceStatusEnabled, "", true}};
  s->FileList = {{"files/motd", "/etc/motd", 0644}};
  s->SnapshotRepoURL = "https://snap.example.com/lumora/5";
  s->SnapshotUpdateNumber = "42";
  return s;
}

std::unique_ptr<types::UbuntuBakeSpecs> Ubuntu() {
  auto s = std::make_unique<types::UbuntuBakeSpecs>();
  FillCommon(*s, types::VariantUbuntu2404, "ubuntu", "24.04", "ubuntu-2404-amd64-v1.36.0-rc.1");
  s->PackageSpec.Present = {{"curl", ""}};
  s->PackageSpec.Absent = types::List<types::Package>::Empty();
  s->RepoSpecs.Debs = {{"noble",
                        "http://archive.example.com/ubuntu",
                        {"noble", "noble-updates"},
                        {"main"},
                        "https://archive.example.com/key.gpg",
                        "yes"}};
  s->KernelSpec.Parameters = {{"audit", "1"}};
  s->SnapshotTimestamp = "20240301T030400Z";
  return s;
}

std::unique_ptr<types::RhelBakeSpecs> Rhel() {
  auto s = std::make_unique<types::RhelBakeSpecs>();
  FillCommon(*s, types::VariantRHEL9, "rhel", "9", "rhel-9-node-image");
  s->BakeModeValue = types::BakeModeStandard;
  s->PackageSpec.Present = {{"tmux", "3.2a"}};
  s->BriscoPackageLayersList = {
      {"observer", "addons/observer", "https://bundles.example.com/observer.tar", "0123abcd"}};
  return s;
}

std::unique_ptr<types::WindowsBakeSpecs> Windows() {
  auto s = std::make_unique<types::WindowsBakeSpecs>();
  FillCommon(*s, types::VariantWindows2022, "windows", "2022",
             "windows-2022-amd64-v1.36.0-corvan.1");
  s->OSSpecs.Image = "C:\\isos\\windows-2022.iso";
  s->BakeModeValue = types::BakeModeCustom;
  s->WindowsSpec.Accounts = {{"builder", kPassword, "Build account", "Builder", "Administrators"},
                             {"operator", std::string(kPassword) + "2", "", "", "Users"},
                             {"guest", "", "", "", "Users"}};
  s->WindowsSpec.Registries = {
      {"HKLM:\\SOFTWARE\\Corvan", "Enabled", types::WindowsRegistryDWORD, "", 1}};
  s->WindowsSpec.GandrelPath = "C:\\tools\\gandrel.exe";
  s->WindowsSpec.VirtualSwitch = "External";
  return s;
}

// The instant every golden manifest was written at: 2026-01-01 10:20:30.123 at UTC+01:00.
platform::slog::Time FixedTime() {
  using namespace std::chrono;
  return {sys_days(year(2026) / 1 / 1) + 9h + 20min + 30s + 123ms, 3600};
}

// The parameters the bake derives from a specification.
MetadataParams ParamsFor(const types::AnyBakeSpecs& s, const std::string& dir) {
  MetadataParams p;
  p.K8sConfig = {{"kubernetes", "v1.36.0+corvan.1"},
                 {"cni_plugins", "v1.6.2"},
                 {"containerd", "v2.0.4"},
                 {"etcd", "v3.5.21"}};
  p.OSName = s.OS().Name;
  p.OSVersion = s.OS().Version;
  p.DiskSize = std::to_string(s.Disk().SizeMB * 1024 * 1024);
  p.ArtifactsDir = dir;
  p.MetadataName = s.Metadata().Name;
  if (auto* l = dynamic_cast<const types::LumoraBakeSpecs*>(&s)) {
    p.SnapshotUpdateNumber = l->SnapshotUpdateNumber;
    p.SnapshotPin = l->SnapshotRepoURL;
    p.LumoraUsrReadOnly = p.UsrFilesystemErofs = true;
  }
  if (auto* u = dynamic_cast<const types::UbuntuBakeSpecs*>(&s))
    p.SnapshotPin = u->SnapshotTimestamp;
  p.VersionGates = versiongate::NewVersionGates({"v1.36.0+corvan.1", versiongate::SourceAnnotation},
                                                {versiongate::WithOSName(p.OSName)});
  auto flags = std::make_shared<types::FeatureFlags>();
  flags->Flags =
      std::map<std::string, bool>{{types::FFUbuntuOfflinePackageRepo, p.OSName == "ubuntu"}};
  p.FeatureFlags = flags;
  return p;
}

class MetadataTest : public ::testing::Test {
 protected:
  Json Manifest() const { return Json::parse(Slurp(dir_ + "/manifest.json")); }

  platform::testing::TempDir tmp_{"metadata"};
  const std::string dir_ = tmp_.path();
};

TEST_F(MetadataTest, GoldenFilesPerOS) {
  std::vector<std::pair<std::string, std::unique_ptr<types::AnyBakeSpecs>>> specs;
  specs.emplace_back("lumora", Lumora());
  specs.emplace_back("ubuntu", Ubuntu());
  specs.emplace_back("rhel", Rhel());
  specs.emplace_back("windows", Windows());
  for (const auto& [os, spec] : specs) {
    SCOPED_TRACE(os);
    MetadataParams p = ParamsFor(*spec, dir_);
    ASSERT_TRUE(GenerateOVFManifest(p, FixedTime()));
    ASSERT_TRUE(WriteVersionGatesFile(p));
    ASSERT_TRUE(WriteBakeSpecsFile(*spec, dir_));
    for (const char* name : {kManifestFile, kVersionGatesFile, kBakeSpecsFile})
      ExpectGolden(os + "/" + name, Slurp(dir_ + "/" + name));
  }
}

// Checks that node, read back by a YAML reader of its own, holds exactly the value want.
void ExpectSameTree(const YAML::Node& node, const Json& want, const std::string& where) {
  SCOPED_TRACE(where);
  if (want.is_object()) {
    ASSERT_TRUE(node.IsMap());
    ASSERT_EQ(node.size(), want.size());
    for (const auto& [key, value] : want.items()) {
      ASSERT_TRUE(node[key]) << "missing key " << key;
      ExpectSameTree(node[key], value, where + "." + key);
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(node.IsSequence());
    ASSERT_EQ(node.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      ExpectSameTree(node[i], want[i], where + "[" + std::to_string(i) + "]");
  } else if (want.is_null()) {
    EXPECT_TRUE(node.IsNull());
  } else if (want.is_boolean()) {
    EXPECT_EQ(node.as<bool>(), want.get<bool>());
  } else if (want.is_number_integer()) {
    EXPECT_EQ(node.as<int64_t>(), want.get<int64_t>());
  } else {
    ASSERT_TRUE(node.IsScalar());
    EXPECT_EQ(node.as<std::string>(), want.get<std::string>());
  }
}

TEST_F(MetadataTest, SpecsFileReadsBackWithSecretsRedacted) {
  std::vector<std::unique_ptr<types::AnyBakeSpecs>> specs;
  specs.push_back(Lumora());
  specs.push_back(Ubuntu());
  specs.push_back(Rhel());
  specs.push_back(Windows());
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec->OS().Name);
    ASSERT_TRUE(WriteBakeSpecsFile(*spec, dir_));
    const std::string text = Slurp(dir_ + "/" + kBakeSpecsFile);
    EXPECT_TRUE(text.starts_with(
        "# This file is generated by bake command and records the complete bake specs\n"
        "# (OS, Kubernetes, disk, and OVF configuration) used to produce this OVA.\n"
        "# It is provided for build auditability. Do not edit.\n"));
    EXPECT_EQ(text.find(kPassword), std::string::npos);

    YAML::Node doc = YAML::Load(text);
    // The reader sees the specification's serialised form, passwords already redacted.
    ExpectSameTree(doc, spec->ToJSON(), "specs");
    if (spec->OS().IsWindows()) {
      const YAML::Node accounts = doc["WindowsSpec"]["accounts"];
      ASSERT_EQ(accounts.size(), 3u);
      EXPECT_EQ(accounts[0]["password"].as<std::string>(), "[REDACTED]");
      EXPECT_EQ(accounts[1]["password"].as<std::string>(), "[REDACTED]");
      EXPECT_EQ(accounts[2]["password"].as<std::string>(), "");
    }
  }
}

TEST_F(MetadataTest, MissingParametersWriteNothing) {
  MetadataParams p = ParamsFor(*Rhel(), dir_);
  p.MetadataName = "";
  p.K8sConfig = {{"kubernetes", ""}};  // an empty value is present
  auto st = GenerateOVFManifest(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "bakery/metadata_params: metadataName is required\n"
            "bakery/metadata_params: required K8sConfig key missing: cni_plugins\n"
            "bakery/metadata_params: required K8sConfig key missing: containerd");
  EXPECT_TRUE(platform::errors::Is(st.error(), types::ErrMetadataNameMissing));
  EXPECT_TRUE(platform::errors::Is(st.error(), types::ErrK8sConfigKeyMissing));

  p = ParamsFor(*Rhel(), dir_);
  p.OSName = "plan9";
  auto os = GenerateOVFManifest(p);
  ASSERT_FALSE(os);
  EXPECT_EQ(os.error().Message(), "unsupported OS type: plan9");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(MetadataTest, ManifestValues) {
  struct Case {
    std::string label;
    std::function<void(MetadataParams&)> change;
    Json want;                        // keys that must hold these values
    std::vector<std::string> absent;  // keys that must not be there
  };
  const std::vector<Case> cases = {
      {"ubuntu 22.04",
       [](MetadataParams& p) { p.OSVersion = "22.04"; },
       {{"artifact_id", "ubuntu-2204-efi-kube-v1.36.0"},
        {"os_version", "22.04"},
        {"snapshot_timestamp", "20240301T030400Z"}},
       {"snapshot_repo_url", "snapshot_update_number", "os_variant"}},
      {"only the first dot goes",
       [](MetadataParams& p) { p.OSVersion = "24.04.1"; },
       {{"artifact_id", "ubuntu-2404.1-efi-kube-v1.36.0"}},
       {}},
      {"read-only /usr without EROFS",
       [](MetadataParams& p) { p.LumoraUsrReadOnly = true; },
       {{"usr_read_only", true}, {"usr_filesystem_erofs", false}},
       {"os_variant"}},
      {"typed version from the release when the name has no build part",
       [](MetadataParams& p) { p.MetadataName = "lumora-5-amd64-v1.36.0-rc.1"; },
       {{"kubernetes_typed_version", "v1.36.0+corvan.1"}},
       {}},
      {"name without a version",
       [](MetadataParams& p) { p.MetadataName = "my-image"; },
       {{"kubernetes_typed_version", "my-image"}, {"build_name", "my-image"}},
       {}},
      {"release without a build part",
       [](MetadataParams& p) { p.K8sConfig["kubernetes"] = "v1.36.0"; },
       {{"kubernetes_typed_version", "v1.36.0-rc.1"},
        {"artifact_id", "ubuntu-2404-efi-kube-v1.36.0"}},
       {}},
      {"rhel has no snapshot keys",
       [](MetadataParams& p) {
         p.OSName = "rhel";
         p.OSVersion = "9";
       },
       {{"os_id", "170"},
        {"os_type", "rhel9_64Guest"},
        {"distro_type", "linux"},
        {"ubuntu_offline_repo", true}},
       {"snapshot_update_number", "snapshot_repo_url", "snapshot_timestamp"}},
      {"windows",
       [](MetadataParams& p) {
         p.OSName = "windows";
         p.OSVersion = "2022";
       },
       {{"os_id", "112"}, {"distro_type", "windows"}, {"distro_version", "2022"}},
       {"snapshot_timestamp"}},
      {"password of the snapshot repository redacted",
       [](MetadataParams& p) {
         p.OSName = "lumora";
         p.OSVersion = "5";
         p.SnapshotPin = "https://bob:pw-snap@snap.example.com/lumora/5";
       },
       {{"snapshot_repo_url", "https://bob:xxxxx@snap.example.com/lumora/5"}},
       {}},
      {"html characters escaped",
       [](MetadataParams& p) { p.MetadataName = "a<b>&c"; },
       {{"build_name", "a<b>&c"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MetadataParams p = ParamsFor(*Ubuntu(), dir_);
    c.change(p);
    auto st = GenerateOVFManifest(p);
    ASSERT_TRUE(st) << st.error().Message();
    Json m = Manifest();
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(m[key], value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(m.contains(key)) << key;
  }
  const std::string raw = Slurp(dir_ + "/manifest.json");
  EXPECT_NE(raw.find(R"("build_name":"a\u003cb\u003e\u0026c")"), std::string::npos) << raw;
  EXPECT_NE(raw.back(), '\n');
}

TEST_F(MetadataTest, BuildTimeInUTC) {
  MetadataParams p = ParamsFor(*Rhel(), dir_);
  platform::slog::Time t = FixedTime();
  t.utc_offset_seconds = 0;
  ASSERT_TRUE(GenerateOVFManifest(p, t));
  Json m = Manifest();
  EXPECT_EQ(m["build_date"], "2026-01-01T09:20:30Z");
  EXPECT_EQ(m["build_timestamp"], 1767259230);
}

TEST_F(MetadataTest, VersionGatesFile) {
  MetadataParams p = ParamsFor(*Rhel(), dir_);
  p.VersionGates = nullptr;
  p.OSVersion = "9<&>";
  ASSERT_TRUE(WriteVersionGatesFile(p));
  EXPECT_EQ(
      Slurp(dir_ + "/version_gates.json"),
      R"({"kubernetes_version":"","version_source":"unknown","os_name":"rhel","os_version":"9<&>","gates":[]})"
      "\n");
}

TEST_F(MetadataTest, WriteFailures) {
  const std::string missing = dir_ + "/missing";
  MetadataParams p = ParamsFor(*Rhel(), missing);
  auto manifest = GenerateOVFManifest(p);
  auto gates = WriteVersionGatesFile(p);
  auto specs = WriteBakeSpecsFile(*Rhel(), missing);
  ASSERT_FALSE(manifest);
  ASSERT_FALSE(gates);
  ASSERT_FALSE(specs);
  const std::string enoent = ": no such file or directory";
  EXPECT_EQ(manifest.error().Message(),
            "error generating OVF manifest: open " + missing + "/manifest.json" + enoent);
  EXPECT_EQ(gates.error().Message(),
            "write version_gates.json: open " + missing + "/version_gates.json" + enoent);
  EXPECT_EQ(specs.error().Message(), "error writing final bake specs file: open " + missing +
                                         "/generated-specs.yaml" + enoent);

  // A link planted in the artefacts folder where a file of the bake goes is refused, not
  // replaced nor written through.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  MetadataParams here = ParamsFor(*Rhel(), dir_);
  for (const char* name : {"manifest.json", "version_gates.json", "generated-specs.yaml"}) {
    std::filesystem::remove(dir_ + "/" + name);
    std::filesystem::create_symlink(victim, dir_ + "/" + name);
  }
  manifest = GenerateOVFManifest(here);
  gates = WriteVersionGatesFile(here);
  specs = WriteBakeSpecsFile(*Rhel(), dir_);
  ASSERT_FALSE(manifest);
  ASSERT_FALSE(gates);
  ASSERT_FALSE(specs);
  const std::string link = ": is a symbolic link";
  EXPECT_EQ(manifest.error().Message(), "error generating OVF manifest: open " + dir_ + "/manifest.json" + link);
  EXPECT_EQ(gates.error().Message(), "write version_gates.json: open " + dir_ + "/version_gates.json" + link);
  EXPECT_EQ(specs.error().Message(), "error writing final bake specs file: open " + dir_ + "/generated-specs.yaml" + link);
  EXPECT_EQ(Slurp(victim), "keep");
}

// The set a bake's last line checks: the offline package list only where an export script makes it.
TEST(ExpectedMetadataFilesTest, PerOSAndFlags) {
  const std::vector<std::string> common = {
      "generated-specs.yaml", "kernel_config",    "kernel_tunables.tgz", "manifest.json",
      "package_list.json",    "repo_sources.tgz", "system_info.json",    "version_gates.json"};
  types::FeatureFlags offline;
  offline.Flags = std::map<std::string, bool>{{types::FFUbuntuOfflinePackageRepo, true}};
  std::vector<std::string> with_offline = common;
  with_offline.insert(with_offline.begin() + 4, "offline_package_list.json");
  EXPECT_EQ(ExpectedMetadataFiles("lumora", nullptr), common);
  EXPECT_EQ(ExpectedMetadataFiles("lumora", &offline), common);
  EXPECT_EQ(ExpectedMetadataFiles("rhel", &offline), common);
  EXPECT_EQ(ExpectedMetadataFiles("ubuntu", nullptr), common);
  EXPECT_EQ(ExpectedMetadataFiles("ubuntu", &offline), with_offline);
}

TEST(ExtractVersionTest, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"lumora-5-amd64-v1.36.0---corvan.1-dev.1", "v1.36.0+corvan.1-dev.1"},
      {"lumora-5-amd64-v1.36.0-rc.1---corvan.1", "v1.36.0-rc.1+corvan.1"},
      {"lumora-5-amd64-v1.36.0-rc.1", "v1.36.0-rc.1"},
      {"ubuntu-2404-v1.36.0",
       "ubuntu-2404-v1.36.0"},  // the trailing form needs more after the patch
      {"my-image", "my-image"},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(ExtractVersionFromMetadataName(name), want) << name;
  EXPECT_EQ(GetDistroType("windows"), "windows");
  EXPECT_EQ(GetDistroType("Windows"), "linux");
}

}  // namespace
}  // namespace internal::bakery

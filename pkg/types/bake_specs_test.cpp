#include "pkg/types/bake_specs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/gojson/gojson.h"
#include "platform/slog/logger.h"

namespace pkg::types {
namespace {

namespace slog = platform::slog;
using Json = nlohmann::ordered_json;

constexpr char kPassword[] = "S3cret!pw";

// Compares got with testdata/<name>; OZV_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/" + name;
  if (std::getenv("OZV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden file " << path;
}

void FillCommon(BaseBakeSpecs& s, const char* variant, const char* os, const char* version) {
  s.VariantID = variant;
  s.OSSpecs = {os, version, std::string("registry.example.com/") + os + ":" + version};
  s.KubernetesSpec.Image = "registry.example.com/k8s/kubernetes-distribution-image:v1.36.0_corvan.1";
  s.DiskSpec.SizeMB = 40960;
  s.MetadataSpec.Name = std::string(os) + "-image";
}

std::unique_ptr<LumoraBakeSpecs> FilledLumora() {
  auto s = std::make_unique<LumoraBakeSpecs>();
  FillCommon(*s, VariantLumora5Immutable, "lumora", "5");
  s->DiskSpec.Layout = std::make_shared<DiskLayout>(
      DiskLayout{std::make_shared<PartitionSpecs>(PartitionSpecs{PartitionModeReadOnly, PartitionFilesystemErofs}),
                 PartitionFilesystemXfs});
  s->OVFSpec = {21, StringMap{{"team", "platform"}, {"a<&>", "x"}}, 4, 8192};
  s->BakeModeValue = BakeModeCustom;
  s->PackageSpec = {{{"vim", "9.0"}, {"htop", ""}}, {{"nano", ""}, {"ed", ""}}};
  s->RepoSpecs.Repomds = {{"base", "https://repo.example.com/lumora/5/base/x86_64/", true, true, 10,
                           "https://snap.example.com/$releasever/$basearch/snap.list", false},
                          {"extras", "https://repo.example.com/extras/", false, true, 99, "", true}};
  s->RepoSpecs.NuGets = List<NuGet>::Empty();
  s->RepoSpecs.CustomRepoLifecycle = RepositoryLifecycleRemove;
  s->RepoSpecs.BaseRepoLifecycle = RepositoryLifecycleReenableAfterBake;
  s->SysctlList = {{"net.ipv4.ip_forward", "1"}};
  s->KernelSpec.Parameters = {{"audit", "1"}};
  s->ServiceList = {{"containerd.service", ServiceStatusEnabled, ServiceMaskUnmasked, true},
                    {"postfix.service", ServiceStatusDisabled, ServiceMaskMasked, false}};
  s->BriscoPackageLayersList = {{"observer", "addons/observer", "https://bundles.example.com/observer.tar",
                                 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}};
  s->FileList = {{"files/motd", "/etc/motd", 0644}, {"https://example.com/tool", "/usr/local/bin/tool", 0755}};
  s->SnapshotRepoURL = "https://snap.example.com/lumora/5";
  s->SnapshotUpdateNumber = "42";
  return s;
}

std::unique_ptr<UbuntuBakeSpecs> FilledUbuntu() {
  auto s = std::make_unique<UbuntuBakeSpecs>();
  FillCommon(*s, VariantUbuntu2404, "ubuntu", "24.04");
  s->OVFSpec.DravoVersion = 21;
  s->PackageSpec.Present = {{"curl", ""}};
  s->PackageSpec.Absent = List<Package>::Empty();
  s->RepoSpecs.Debs = {{"noble", "http://archive.example.com/ubuntu", {"noble", "noble-updates"}, {"main", "universe"},
                        "https://archive.example.com/key.gpg", "20240301T030400Z"},
                       {"local", "http://local.example.com/debs", {"stable"}, List<std::string>::Empty(), "", "yes"}};
  s->RepoSpecs.CustomRepoLifecycle = RepositoryLifecycleAlwaysKeep;
  s->RepoSpecs.BaseRepoLifecycle = RepositoryLifecycleAlwaysKeep;
  s->FileList = {{"conf/daemon.json", "/etc/daemon.json", 0600}};
  s->SnapshotTimestamp = "20240301T030400Z";
  return s;
}

std::unique_ptr<RhelBakeSpecs> FilledRhel() {
  auto s = std::make_unique<RhelBakeSpecs>();
  FillCommon(*s, VariantRHEL9, "rhel", "9");
  s->BakeModeValue = BakeModeStandard;
  s->PackageSpec.Present = {{"tmux", "3.2a"}};
  s->RepoSpecs.Repomds = {{"appstream", "https://cdn.example.com/rhel9/appstream", true, true, 99, "", false}};
  s->ServiceList = {{"firewalld.service", ServiceStatusDisabled, "", false}};
  return s;
}

std::unique_ptr<WindowsBakeSpecs> FilledWindows() {
  auto s = std::make_unique<WindowsBakeSpecs>();
  FillCommon(*s, VariantWindows2022, "windows", "2022");
  s->OSSpecs.Image = "C:\\isos\\windows-2022.iso";
  s->DiskSpec.SizeMB = 81920;
  s->OVFSpec.Properties = StringMap{{"owner", "ops"}, {"site", "lab"}};
  s->BakeModeValue = BakeModeCustom;
  s->WindowsSpec.Accounts = {{"builder", kPassword, "Build account", "Builder", "Administrators"},
                             {"guest", "", "", "", "Users"}};
  s->WindowsSpec.Registries = {{"HKLM:\\SOFTWARE\\Corvan", "Enabled", WindowsRegistryDWORD, "", 1},
                               {"HKLM:\\SOFTWARE\\Corvan", "Label", WindowsRegistrySZ, "node", 0}};
  s->WindowsSpec.GandrelPath = "C:\\tools\\gandrel.exe";
  s->WindowsSpec.VirtualSwitch = "External";
  s->WindowsSpec.IgnoreGossFailures = true;
  return s;
}

// The specification logged through a text and a JSON handler; a Windows one with its accounts.
std::string LogLines(const AnyBakeSpecs& specs) {
  std::ostringstream out;
  for (const auto& handler : {slog::NewTextHandler({slog::LevelInfo, slog::NewStreamWriter(out)}),
                              slog::NewJSONHandler({slog::LevelInfo, slog::NewStreamWriter(out)})}) {
    slog::Logger log(handler, nullptr);
    log.Info("bake specs", "specs", specs);
    if (const auto* windows = dynamic_cast<const AnyWindowsBakeSpecs*>(&specs))
      for (const auto& account : windows->Windows().Accounts) log.Info("windows account", "account", account);
  }
  return out.str();
}

// The text form; with the details of a Linux specification or the Windows settings and accounts.
std::string TextForm(const AnyBakeSpecs& specs) {
  std::string text = specs.String() + "\n";
  if (const auto* linux_specs = dynamic_cast<const AnyLinuxBakeSpecs*>(&specs))
    text += "--- details ---\n" + linux_specs->Details();
  if (const auto* windows = dynamic_cast<const AnyWindowsBakeSpecs*>(&specs)) {
    text += "--- windows ---\n" + windows->Windows().String() + "\n";
    for (const auto& account : windows->Windows().Accounts) text += account.String() + "\n";
  }
  return text;
}

TEST(BakeSpecsTest, GoldenFormsOfEachSystem) {
  struct Case {
    const char* name;
    std::unique_ptr<AnyBakeSpecs> specs;
  };
  Case cases[] = {{"lumora", FilledLumora()}, {"ubuntu", FilledUbuntu()}, {"rhel", FilledRhel()},
                  {"windows", FilledWindows()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = TextForm(*c.specs);
    const std::string json = platform::gojson::Marshal(c.specs->ToJSON(), {.prefix = "", .indent = "  "}) + "\n";
    const std::string log = LogLines(*c.specs);
    ExpectGolden(std::string(c.name) + ".txt", text);
    ExpectGolden(std::string(c.name) + ".json", json);
    ExpectGolden(std::string(c.name) + ".log", log);
    for (const auto& form : {text, json, log}) EXPECT_EQ(form.find(kPassword), std::string::npos) << form;
  }
}

TEST(BakeSpecsTest, InterfacesByOperatingSystem) {
  std::unique_ptr<AnyBakeSpecs> linux_specs = FilledUbuntu(), windows = FilledWindows();
  EXPECT_NE(dynamic_cast<AnyLinuxBakeSpecs*>(linux_specs.get()), nullptr);
  EXPECT_EQ(dynamic_cast<AnyWindowsBakeSpecs*>(linux_specs.get()), nullptr);
  EXPECT_EQ(dynamic_cast<AnyLinuxBakeSpecs*>(windows.get()), nullptr);
  EXPECT_NE(dynamic_cast<AnyWindowsBakeSpecs*>(windows.get()), nullptr);
  EXPECT_NE(dynamic_cast<Setter*>(linux_specs.get()), nullptr);
  EXPECT_NE(dynamic_cast<Setter*>(windows.get()), nullptr);
}

TEST(BakeSpecsTest, SecretsOfWindowsAccounts) {
  const WindowsAccountSpecs with{"a", kPassword, "d", "D", "g"}, without{"b", "", "", "", "g"};
  EXPECT_EQ(with.String(), "WindowsAccountSpecs{Name: a, Group: g, Password: [REDACTED]}");
  EXPECT_EQ(without.String(), "WindowsAccountSpecs{Name: b, Group: g, Password: [REDACTED]}");
  EXPECT_EQ(platform::gojson::Marshal(with.ToJSON()),
            R"({"name":"a","password":"[REDACTED]","description":"d","display_name":"D","group":"g"})");
  EXPECT_EQ(platform::gojson::Marshal(without.ToJSON()),
            R"({"name":"b","password":"","description":"","display_name":"","group":"g"})");
  std::ostringstream out;
  slog::Logger(slog::NewTextHandler({slog::LevelInfo, slog::NewStreamWriter(out)}), nullptr)
      .Info("account", "acct", without);
  EXPECT_EQ(out.str(), "level=INFO msg=account acct.name=b acct.group=g acct.password=[REDACTED]\n");
  EXPECT_EQ(FilledWindows()->WindowsSpec.String(), "WindowsSpecs{Accounts: 2, Registries: 2}");
}

// Repository, key, bundle, file and snapshot addresses may carry a user and password; the
// serialised form (written beside the baked image), the text forms and the log keep no password.
TEST(BakeSpecsTest, PasswordsInAddressesAreRedacted) {
  auto lumora = FilledLumora();
  lumora->RepoSpecs.Repomds = {{"base", "https://u:pw-base@repo.example.com/lumora/5/base/", true, true, 10,
                                "https://u:pw-snap@snap.example.com/snap.list", false}};
  lumora->BriscoPackageLayersList = {{"observer", "addons/observer", "https://u:pw-bundle@bundles.example.com/o.tar", ""}};
  lumora->FileList = {{"https://u:pw-file@example.com/tool", "/usr/local/bin/tool", 0755}};
  lumora->SnapshotRepoURL = "https://u:pw-lumora@snap.example.com/lumora/5";
  auto ubuntu = FilledUbuntu();
  ubuntu->RepoSpecs.Debs = {{"noble", "http://u:pw-deb@archive.example.com/ubuntu", {"noble"}, {"main"},
                             "https://u:pw-key@archive.example.com/key.gpg", "yes"}};
  ubuntu->RepoSpecs.NuGets = {{"feed", "https://u:pw-nuget@nuget.example.com/v3/index.json"}};
  for (const AnyBakeSpecs* specs : {static_cast<const AnyBakeSpecs*>(lumora.get()),
                                    static_cast<const AnyBakeSpecs*>(ubuntu.get())}) {
    SCOPED_TRACE(specs->Variant().String());
    const std::string json = platform::gojson::Marshal(specs->ToJSON());
    for (const std::string& out : {json, TextForm(*specs), LogLines(*specs)})
      EXPECT_EQ(out.find("pw-"), std::string::npos) << out;
    EXPECT_NE(json.find("u:xxxxx@"), std::string::npos) << json;
  }
}

TEST(BakeSpecsTest, WindowsTextShowsBakeModeAndPropertiesOnlyWhenTheyMatter) {
  struct Case {
    std::string mode;
    StringMap props;
    std::string tail;  // the lines between the Metadata line and the closing brace
  };
  const Case cases[] = {
      {"", {}, ""},
      {"standard", StringMap::Empty(), ""},
      {"custom", {}, "  BakeMode:   custom\n"},
      {"odd", {}, "  BakeMode:   odd\n"},
      {"standard", StringMap{{"a", "1"}, {"b", "2"}}, "  OVF:        {Properties: 2}\n"},
      {"custom", StringMap{{"a", "1"}}, "  BakeMode:   custom\n  OVF:        {Properties: 1}\n"},
  };
  for (const auto& c : cases) {
    auto s = FilledWindows();
    s->BakeModeValue = c.mode;
    s->OVFSpec.Properties = c.props;
    const std::string text = s->String();
    const std::string metadata = "  Metadata:   {Name: windows-image}\n";
    auto at = text.find(metadata);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + metadata.size()), c.tail + "}") << c.mode;
  }
}

TEST(BakeSpecsTest, LinuxTextIgnoresBakeModeAndOVF) {
  auto plain = FilledRhel();
  auto dressed = FilledRhel();
  dressed->BakeModeValue = BakeModeCustom;
  dressed->OVFSpec = {13, StringMap{{"a", "1"}}, 8, 1024};
  EXPECT_EQ(plain->String(), dressed->String());
}

TEST(BakeSpecsTest, SetOVFCopiesTheProperties) {
  RhelBakeSpecs s;
  OVFSpecs ovf{21, StringMap{{"a", "1"}}, 2, 2048};
  s.SetOVF(ovf);
  ovf.Properties.Mutable()["b"] = "2";
  ovf.Properties.Mutable()["a"] = "changed";
  EXPECT_EQ(s.OVF().Properties.Items(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(&s.OVF().Properties, &s.OVFSpec.Properties);
  EXPECT_EQ(s.OVF().DravoVersion, 21);
  EXPECT_EQ(s.OVF().NumCPUs, 2);
  EXPECT_EQ(s.OVF().MemoryMB, 2048);

  s.SetOVF(OVFSpecs{});
  EXPECT_TRUE(s.OVF().Properties.IsNull());
  s.SetOVF(OVFSpecs{0, StringMap::Empty(), 0, 0});
  EXPECT_FALSE(s.OVF().Properties.IsNull());
}

TEST(BakeSpecsTest, LinuxSetters) {
  UbuntuBakeSpecs s;
  List<FileSpec> files{{"a", "/a", 0}};
  s.SetFiles(files);
  files.push_back({"b", "/b", 0});
  EXPECT_EQ(s.Files().size(), 1u);

  s.AppendDeb({"d", "http://d", {"s"}, {"c"}, "", ""});
  s.AppendRepomd({"r", "http://r", true, true, 1, "", false});
  s.AppendBriscoPackageLayer({"l", "p", "/tmp/b.tar", ""});
  s.AppendBriscoPackageLayer({"m", "p", "/tmp/c.tar", ""});
  EXPECT_EQ(s.Repositories().Debs.size(), 1u);
  EXPECT_EQ(s.Repositories().Repomds.size(), 1u);
  EXPECT_EQ(s.BriscoPackageLayers().size(), 2u);
  s.SetBakeMode(BakeModeCustom);
  EXPECT_EQ(s.BakeMode(), "custom");

  RepositorySpecs repos;
  repos.CustomRepoLifecycle = RepositoryLifecycleRemove;
  s.SetRepositories(repos);
  EXPECT_TRUE(s.Repositories().Debs.IsNull());
  EXPECT_EQ(s.Repositories().CustomRepoLifecycle, "remove");
}

TEST(BakeSpecsTest, DiskLayoutIsSharedWithReaders) {
  LumoraBakeSpecs s;
  s.DiskSpec.Layout = std::make_shared<DiskLayout>();
  s.DiskSpec.Layout->Usr = std::make_shared<PartitionSpecs>(PartitionSpecs{"", PartitionFilesystemErofs});
  const AnyBakeSpecs& reader = s;
  reader.Disk().Layout->Usr->Mode = PartitionModeReadOnly;  // a stage settling the default
  EXPECT_EQ(s.DiskSpec.Layout->Usr->Mode, "ReadOnly");
}

TEST(BakeSpecsTest, DetailsListOnlyWhatIsThere) {
  EXPECT_EQ(RhelBakeSpecs().Details(), "");
  EXPECT_EQ(LumoraBakeSpecs().Details(), "");
  LumoraBakeSpecs only_number;
  only_number.SnapshotUpdateNumber = "7";
  EXPECT_EQ(only_number.Details(), "Lumora:     {SnapshotRepoURL: , SnapshotUpdateNumber: 7}\n");
  UbuntuBakeSpecs ubuntu;
  ubuntu.SnapshotTimestamp = "20240301T030400Z";
  ubuntu.PackageSpec.Absent = {{"a", "1"}, {"b", ""}};
  EXPECT_EQ(ubuntu.Details(), "Packages (absent): a, b\n");
}

TEST(BakeSpecsTest, VariantFamilies) {
  struct Case {
    const char* id;
    const char* family;
  };
  const Case cases[] = {
      {"lumora-5-immutable", "lumora"}, {"lumora-5", "lumora"},   {"ubuntu-24.04", "ubuntu"},
      {"rhel-9", "rhel"},               {"windows-2022", "windows"}, {"lumora-", "lumora"},
      {"lumora", ""},                   {"Lumora-5", ""},         {"fedora-40", ""},
      {"rhel9", ""},                    {"", ""},
  };
  for (const auto& c : cases) {
    VariantID id(c.id);
    const std::string family = c.family;
    EXPECT_EQ(id.OSFamily(), family) << c.id;
    EXPECT_EQ(id.IsLumora(), family == "lumora") << c.id;
    EXPECT_EQ(id.IsUbuntu(), family == "ubuntu") << c.id;
    EXPECT_EQ(id.IsRHEL(), family == "rhel") << c.id;
    EXPECT_EQ(id.IsWindows(), family == "windows") << c.id;
  }
  EXPECT_TRUE((OSSpecs{"windows", "2022", ""}.IsWindows()));
  EXPECT_FALSE((OSSpecs{"Windows", "2022", ""}.IsWindows()));
  EXPECT_FALSE((OSSpecs{"windows-2022", "", ""}.IsWindows()));
}

TEST(BakeSpecsTest, NormalizeDebSnapshot) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  YES \t", "yes"},     {"No", "no"},
      {"no", "no"},            {"20240301T030400Z", "20240301T030400Z"},
      {" 20240301t030400z\n", "20240301t030400z"},
      {"", ""},                {"   ", ""},
      {"yes please", "yes please"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDebSnapshot(c.in), c.want) << '"' << c.in << '"';
}

TEST(BakeSpecsTest, IsURLSource) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"http://example.com/file", true},
      {"https://example.com/file", true},
      {"HTTPS://example.com/file", true},
      {"Http://example.com:8080/a?b=c#d", true},
      {"http://user:pw@example.com/f", true},
      {"http://[::1]:8080/f", true},
      {"ftp://example.com/file", false},
      {"/etc/motd", false},
      {"files/motd", false},
      {"./motd", false},
      {"", false},
      {"http://exa mple.com/", false},
      {"http://example.com:port/", false},
      {"http://example.com/%zz", false},
      {"http://example.com/\n", false},
      {"://example.com", false},
      {"c:\\files\\motd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsURLSource(c.in), c.want) << c.in;
}

TEST(BakeSpecsTest, FileModeText) {
  EXPECT_EQ(FileModeString(0644), "-rw-r--r--");
  EXPECT_EQ(FileModeString(0), "----------");
  EXPECT_EQ(FileModeString(0777), "-rwxrwxrwx");
  EXPECT_EQ(FileModeString(ModeDir | 0755), "drwxr-xr-x");
}

}  // namespace
}  // namespace pkg::types

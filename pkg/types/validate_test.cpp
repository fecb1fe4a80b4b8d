#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/types/bake_specs.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"

namespace pkg::types {
namespace {

namespace errors = platform::errors;

constexpr char kFailed[] = "bakery/bake_specs: validation failed: ";

void FillValid(BaseBakeSpecs& s, const char* os, const char* version, int64_t size_mb) {
  s.VariantID = std::string(os) + "-" + version;
  s.OSSpecs = {os, version, "registry.example.com/os:1"};
  s.KubernetesSpec.Image = "registry.example.com/k8s:v1.36.0";
  s.DiskSpec.SizeMB = size_mb;
  s.MetadataSpec.Name = "image";
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The text of a validation result: empty for success.
std::string Text(const errors::Status& st) { return st ? "" : st.error().Message(); }

// Expects one validation-failed error listing want, or success when want is empty.
void ExpectProblems(const errors::Status& st, const std::vector<std::string>& want,
                    const std::string& name) {
  if (want.empty()) {
    EXPECT_TRUE(st) << name << ": " << Text(st);
    return;
  }
  ASSERT_FALSE(st) << name;
  EXPECT_EQ(st.error().Message(), kFailed + Lines(want)) << name;
  EXPECT_TRUE(errors::Is(st.error(), ErrValidationFailed)) << name;
}

// YYYYMMDDTHHMMSSZ of now plus the offset.
std::string UTCStamp(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

TEST(ValidateTest, CommonRules) {
  struct Case {
    std::string name;
    bool windows;
    std::function<void(BaseBakeSpecs&)> change;
    std::vector<std::string> want;
  };
  const std::string key62(62, 'k'), key63(63, 'k');
  const std::string unsafe_name = "bakery/bake_specs: metadata.name cannot name the image's files: ";
  const Case cases[] = {
      {"valid", false, [](BaseBakeSpecs&) {}, {}},
      {"OS fields",
       false,
       [](BaseBakeSpecs& s) {
         s.OSSpecs = {"", "", ""};
       },
       {"bakery/bake_specs: os.name is required", "bakery/bake_specs: os.version is required",
        "bakery/bake_specs: os.image is required"}},
      {"kubernetes image",
       false,
       [](BaseBakeSpecs& s) { s.KubernetesSpec.Image = ""; },
       {"bakery/bake_specs: kubernetes.image is required"}},
      // The images are read with the grammar the bake pulls them with; a Windows OS image is an
      // installation image, a path or URL.
      {"images by tag, digest and registry port",
       false,
       [](BaseBakeSpecs& s) {
         s.OSSpecs.Image = "ubuntu";
         s.KubernetesSpec.Image = "127.0.0.1:5000/k8s/dist@sha256:" + std::string(64, 'a');
       },
       {}},
      {"images that are no references",
       false,
       [](BaseBakeSpecs& s) {
         s.OSSpecs.Image = "a b c";
         s.KubernetesSpec.Image = "--config=/etc/x";
       },
       {"bakery/bake_specs: os.image is not an image reference: parsing reference \"a b c\": invalid reference format",
        "bakery/bake_specs: kubernetes.image is not an image reference: parsing reference \"--config=/etc/x\": "
        "invalid reference format"}},
      {"image references with capitals, colons and stray bytes",
       false,
       [](BaseBakeSpecs& s) {
         s.OSSpecs.Image = "UPPER/Case:::bad";
         s.KubernetesSpec.Image = std::string("k8s\0:1", 6);
       },
       {"bakery/bake_specs: os.image is not an image reference: parsing reference \"UPPER/Case:::bad\": invalid "
        "reference format: repository name must be lowercase",
        "bakery/bake_specs: kubernetes.image is not an image reference: parsing reference \"k8s\\x00:1\": invalid "
        "reference format"}},
      {"image references with an escape sequence and a byte that is not UTF-8",
       false,
       [](BaseBakeSpecs& s) {
         s.OSSpecs.Image = "os\x1b[2J:1";
         s.KubernetesSpec.Image = "k8s\xff:1";
       },
       {"bakery/bake_specs: os.image is not an image reference: parsing reference \"os\\x1b[2J:1\": invalid "
        "reference format: repository name must be lowercase",
        "bakery/bake_specs: kubernetes.image is not an image reference: parsing reference \"k8s\\xff:1\": invalid "
        "reference format"}},
      {"windows installation image",
       true,
       [](BaseBakeSpecs& s) { s.OSSpecs.Image = "C:\\isos\\Windows 2022.iso"; },
       {}},
      {"windows kubernetes image",
       true,
       [](BaseBakeSpecs& s) { s.KubernetesSpec.Image = "https://user:secret@example.com/k8s"; },
       {"bakery/bake_specs: kubernetes.image is not an image reference: parsing reference "
        "\"https://user:xxxxx@example.com/k8s\": invalid reference format"}},
      {"disk at the limit", false, [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 20480; }, {}},
      {"disk below the limit",
       false,
       [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 20479; },
       {"disk size must be at least 20Gi for ubuntu (got 20479 MiB)"}},
      {"disk zero",
       false,
       [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 0; },
       {"bakery/bake_specs: disk.sizeMB must be a positive integer: got 0"}},
      {"disk negative",
       false,
       [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = -1; },
       {"bakery/bake_specs: disk.sizeMB must be a positive integer: got -1"}},
      {"windows disk below the limit",
       true,
       [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 40959; },
       {"disk size must be at least 40Gi for windows (got 40959 MiB)"}},
      {"windows disk at the limit", true, [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 40960; }, {}},
      {"image name",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = ""; },
       {"bakery/bake_specs: metadata.name is required"}},
      {"image name with dots, blanks and Unicode",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "ubuntu-2204 v1.36.0+é..x"; },
       {}},
      {"image name climbing out",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "../../../../tmp/evil"; },
       {unsafe_name + "\"../../../../tmp/evil\" holds a \"/\""}},
      {"image name with a slash",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "a/b"; },
       {unsafe_name + "\"a/b\" holds a \"/\""}},
      {"image name dot",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "."; },
       {unsafe_name + "\".\" is \".\" or \"..\""}},
      {"image name dot dot",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = ".."; },
       {unsafe_name + "\"..\" is \".\" or \"..\""}},
      {"image name with NUL",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = std::string("ok\0evil", 7); },
       {unsafe_name + "\"ok\\x00evil\" holds a control character"}},
      {"image name with a line feed",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "a\nb"; },
       {unsafe_name + "\"a\\nb\" holds a control character"}},
      {"image name with DEL",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "a\x7f"; },
       {unsafe_name + "\"a\\x7f\" holds a control character"}},
      // What vmdk-convert and the OVA writer cannot use is refused here, before a bake starts.
      {"image name with a double quote",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "a\"b"; },
       {unsafe_name + "\"a\\\"b\" holds a double quote"}},
      {"image name with a C1 control",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "a\xc2\x85"; },
       {unsafe_name + "\"a\\u0085\" holds a control character"}},
      {"image name that is not UTF-8",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "a\xff"; },
       {unsafe_name + "\"a\\xff\" is not valid UTF-8"}},
      {"image name of 222 bytes",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = std::string(222, 'n'); },
       {}},
      {"image name of 223 bytes",
       false,
       [](BaseBakeSpecs& s) { s.MetadataSpec.Name = std::string(223, 'n'); },
       {unsafe_name + "\"" + std::string(223, 'n') + "\" is longer than 222 bytes"}},
      {"disk at the VMDK limit", false, [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 2097151; }, {}},
      {"disk beyond the VMDK limit",
       false,
       [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 2097152; },
       {"disk size must be at most 2097151 MiB, the largest disk a "
        "stream-optimised VMDK holds (got 2097152 MiB)"}},
      {"hardware versions in range",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.DravoVersion = 10;
         s.OVFSpec.NumCPUs = 0;
         s.OVFSpec.MemoryMB = 512;
       },
       {}},
      {"hardware version 21", false, [](BaseBakeSpecs& s) { s.OVFSpec.DravoVersion = 21; }, {}},
      {"OVF numbers out of range",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.DravoVersion = 9;
         s.OVFSpec.NumCPUs = -1;
         s.OVFSpec.MemoryMB = 511;
       },
       {"ovf.dravoVersion must be 0 (default) or between 10 and 21, got 9",
        "ovf.numCPUs must be 0 (default) or >= 1, got -1",
        "ovf.memoryMB must be 0 (default) or >= 512, got 511"}},
      {"hardware version 22 and negative memory",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.DravoVersion = 22;
         s.OVFSpec.MemoryMB = -4;
       },
       {"ovf.dravoVersion must be 0 (default) or between 10 and 21, got 22",
        "ovf.memoryMB must be 0 (default) or >= 512, got -4"}},
      {"OVF key of 62",
       false,
       [&](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{key62, "v"}};
       },
       {}},
      {"OVF key of 63",
       false,
       [&](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{key63, "v"}};
       },
       {"bakery/bake_specs: ovf.properties key must be <= 62 characters: key \"" + key63 +
        "\" has length 63"}},
      {"OVF built-in key",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{"BUILD_DATE", "v"}};
       },
       {"bakery/bake_specs: ovf.properties key collides with a built-in baker property key: key "
        "\"BUILD_DATE\""}},
      {"OVF empty key",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{"", "v"}};
       },
       {"bakery/bake_specs: ovf.properties key must not be empty"}},
      {"OVF key with a quote",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{"a\"b", "v"}};
       },
       {"bakery/bake_specs: ovf.properties key must not contain XML-unsafe characters (<, >, &, "
        "\"): key \"a\\\"b\""}},
      {"OVF empty value",
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{"team", ""}};
       },
       {"bakery/bake_specs: ovf.properties value must not be empty: key \"team\""}},
      {"OVF key with every fault",
       false,
       [&](BaseBakeSpecs& s) {
         s.OVFSpec.Properties = {{key63 + "<", ""}};
       },
       {"bakery/bake_specs: ovf.properties key must be <= 62 characters: key \"" + key63 +
            "<\" has length 64",
        "bakery/bake_specs: ovf.properties key must not contain XML-unsafe characters (<, >, &, "
        "\"): key \"" +
            key63 + "<\"",
        "bakery/bake_specs: ovf.properties value must not be empty: key \"" + key63 + "<\""}},
      {"bake mode custom", false, [](BaseBakeSpecs& s) { s.BakeModeValue = BakeModeCustom; }, {}},
      {"bake mode unknown",
       false,
       [](BaseBakeSpecs& s) { s.BakeModeValue = "Standard"; },
       {"bakery/bake_specs: bakeMode must be \"standard\" or \"custom\": got \"Standard\""}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<BaseBakeSpecs> s;
    if (c.windows) {
      s = std::make_unique<WindowsBakeSpecs>();
      FillValid(*s, "windows", "2022", 61440);
    } else {
      s = std::make_unique<UbuntuBakeSpecs>();
      FillValid(*s, "ubuntu", "24.04", 20480);
    }
    c.change(*s);
    ExpectProblems(s->Validate(), c.want, c.name);
  }
}

TEST(ValidateTest, LinuxRules) {
  struct Case {
    std::string name;
    std::function<void(BaseLinuxBakeSpecs&)> change;
    std::vector<std::string> want;
  };
  const std::string snap = "bakery/bake_specs: repositories.repomds[].snapshot URL is invalid";
  const std::string long_url =
      "https://snap.example.com/" + std::string(484, 'a') + ".list";  // 513 bytes
  const std::string tomorrow = UTCStamp(std::chrono::hours(24));
  const std::string existing = std::string(OZV_TEST_SRCDIR) + "/CMakeLists.txt";
  auto repomd = [](std::string snapshot) {
    return Repomd{"base", "https://repo.example.com/", true, true, 0, snapshot};
  };
  auto deb = [](std::string snapshot) {
    return Deb{"noble", "http://archive.example.com", {"noble"}, {"main"}, "", snapshot};
  };
  auto layer = [](std::string name, std::string repo_path, std::string source) {
    return BriscoPackageLayerSpec{name, repo_path, source, ""};
  };
  const Case cases[] = {
      {"snapshot list with substitutions",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {repomd("https://snap.example.com/$releasever/$basearch/a.list")};
       },
       {}},
      {"snapshot without .list",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {repomd("https://snap.example.com/5/x86_64/a.txt")};
       },
       {"repositories.repomds[0].snapshot: " + snap + ": URL path must end in .list"}},
      {"snapshot with ftp",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {repomd("ftp://snap.example.com/a.list")};
       },
       {"repositories.repomds[0].snapshot: " + snap + ": must use http or https, got \"ftp\""}},
      {"snapshot without scheme",
       [&](BaseLinuxBakeSpecs& s) { s.RepoSpecs.Repomds = {repomd("/srv/a.list")}; },
       {"repositories.repomds[0].snapshot: " + snap + ": must use http or https, got \"\""}},
      {"snapshot that does not parse",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {repomd("https://snap example.com/a.list")};
       },
       {"repositories.repomds[0].snapshot: " + snap +
        ": parse \"https://snap example.com/a.list\": invalid character \" \" in host name"}},
      // An address may carry a user and password: no problem text shows the password.
      {"snapshot with a password that does not parse",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {repomd("https://u:pw-snap@snap example.com/a.list")};
       },
       {"repositories.repomds[0].snapshot: " + snap +
        ": parse \"https://u:xxxxx@snap example.com/a.list\": invalid character \" \" in host name"}},
      {"snapshot of 513 bytes",
       [&](BaseLinuxBakeSpecs& s) { s.RepoSpecs.Repomds = {repomd(long_url)}; },
       {"repositories.repomds[0].snapshot: " + snap + ": exceeds 512 characters"}},
      {"repomd fields",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {repomd(""), Repomd{}};
       },
       {"repositories.repomds[1]: bakery/bake_specs: repositories.repomds[].name is required",
        "repositories.repomds[1]: bakery/bake_specs: repositories.repomds[].baseURL is required"}},
      {"deb snapshot YES and a timestamp",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Debs = {deb(" YES "), deb("20240301T030400Z"), deb(" \t"),
                             deb("\u00a0yes"), deb("no\u3000"), deb("\u2028")};
       },
       {}},
      {"deb snapshot before the service start",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Debs = {deb("20230228T235959Z"), deb("20230301T000000Z")};
       },
       {"snapshot date 20230228T235959Z precedes Ubuntu Snapshot Service start (2023-03-01)"}},
      {"deb snapshot in the future",
       [&](BaseLinuxBakeSpecs& s) { s.RepoSpecs.Debs = {deb(tomorrow)}; },
       {"snapshot timestamp " + tomorrow + " cannot be in the future"}},
      {"deb snapshot with hyphens",
       [&](BaseLinuxBakeSpecs& s) { s.RepoSpecs.Debs = {deb("2024-03-01")}; },
       {"invalid format: expected YYYYMMDDTHHMMSSZ (e.g., 20240301T030400Z) format or yes/no "
        "value: parsing time "
        "\"2024-03-01\" as \"20060102T150405Z\": cannot parse \"-03-01\" as \"01\""}},
      {"deb fields",
       [&](BaseLinuxBakeSpecs& s) { s.RepoSpecs.Debs = {Deb{}}; },
       {"repositories.debs[0]: bakery/bake_specs: repositories.debs[].name is required",
        "repositories.debs[0]: bakery/bake_specs: repositories.debs[].url is required",
        "repositories.debs[0]: bakery/bake_specs: repositories.debs[].suites is required",
        "repositories.debs[0]: bakery/bake_specs: repositories.debs[].components is required"}},
      // Each field becomes a line of a repository file in the image: a line break would add
      // settings of its own (an apt source that is trusted without a signature, say).
      {"control characters in repositories",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {Repomd{"base]\n[evil", "https://repo.example.com/", true, true, 0, ""},
                                Repomd{"base", "https://r/\ngpgcheck=0", true, true, 0, ""}};
         s.RepoSpecs.Debs = {Deb{"corp", "http://r\nTrusted: yes", {"jammy"}, {"main"}, "", ""},
                             Deb{"corp", "http://r", {"jammy\nTrusted: yes"}, {"main"}, "", ""},
                             Deb{"corp", "http://r", {"jammy"}, {"main\r"}, "https://k\x7f", ""}};
       },
       {"repositories.repomds[0]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"base]\\n[evil\"",
        "repositories.repomds[1]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"https://r/\\ngpgcheck=0\"",
        "repositories.debs[0]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"http://r\\nTrusted: yes\"",
        "repositories.debs[1]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"jammy\\nTrusted: yes\"",
        "repositories.debs[2]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"main\\r\"",
        "repositories.debs[2]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"https://k\\x7f\""}},
      {"control characters in repository addresses with a password",
       [&](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.Repomds = {Repomd{"base", "https://u:pw-base@r/\ngpgcheck=0", true, true, 0, ""}};
         s.RepoSpecs.Debs = {Deb{"corp", "http://r", {"jammy"}, {"main"}, "https://u:pw-key@k/\r", ""}};
       },
       {"repositories.repomds[0]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"https://u:xxxxx@r/\\ngpgcheck=0\"",
        "repositories.debs[0]: bakery/bake_specs: repositories[] must not contain control characters: got "
        "\"https://u:xxxxx@k/\\r\""}},
      {"nuget fields",
       [](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.NuGets = {NuGet{"ok", "https://n"}, NuGet{}};
       },
       {"repositories.nugets[1]: bakery/bake_specs: repositories.nugets[].name is required",
        "repositories.nugets[1]: bakery/bake_specs: repositories.nugets[].url is required"}},
      {"base lifecycle reenableAfterBake",
       [](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.BaseRepoLifecycle = RepositoryLifecycleReenableAfterBake;
       },
       {}},
      {"custom lifecycle reenableAfterBake",
       [](BaseLinuxBakeSpecs& s) {
         s.RepoSpecs.CustomRepoLifecycle = RepositoryLifecycleReenableAfterBake;
         s.RepoSpecs.BaseRepoLifecycle = "keep";
       },
       {"customRepoLifecycle has invalid value \"reenableAfterBake\"",
        "baseRepoLifecycle has invalid value \"keep\""}},
      {"blank package names",
       [](BaseLinuxBakeSpecs& s) {
         s.PackageSpec = {{{"vim", ""}, {" \t", "1"}, {"\u00a0", ""}}, {{"", ""}, {"\u3000", ""}}};
       },
       {"packages.present[1]: name must not be empty",
        "packages.present[2]: name must not be empty", "packages.absent[0]: name must not be empty",
        "packages.absent[1]: name must not be empty"}},
      // Each name and version reaches the package manager as one argument: the flavours' check
      // runs here too, so that a configuration is refused before a bake starts. Nothing reaches
      // a shell, but no package holds a shell's "$", ";", "&", "|", "<" or ">", so "$(id)" is
      // refused as what it looks like; dnf's "perl(...)" and "pkgconfig(...)" are real names.
      {"package texts that are not one argument",
       [](BaseLinuxBakeSpecs& s) {
         s.PackageSpec = {{{"htop; touch x", ""},
                           {"$(id)", ""},
                           {"--installroot=/", ""},
                           {"htop", "1 && touch x"},
                           {"perl(Data::Dumper)", "2:9.0-1.el9"},
                           {" ", "-1"},
                           {"htop;id", "1.0~rc1+dfsg-2"},
                           {"a|b", "1&2"},
                           {"pkg<2", ">1"},
                           {"pkgconfig(glib-2.0)", "2.72.4^1"}},
                          {{"-y", ""}, {"a'b", ""}, {"x", "1\\"}}};
       },
       {"packages.present[0]: name \"htop; touch x\" holds white space or a control character",
        "packages.present[1]: name \"$(id)\" holds \"$\"",
        "packages.present[2]: name \"--installroot=/\" starts with \"-\"",
        "packages.present[3]: version \"1 && touch x\" holds white space or a control character",
        "packages.present[5]: name must not be empty",
        "packages.present[5]: version \"-1\" starts with \"-\"",
        "packages.present[6]: name \"htop;id\" holds \";\"",
        "packages.present[7]: name \"a|b\" holds \"|\"",
        "packages.present[7]: version \"1&2\" holds \"&\"",
        "packages.present[8]: name \"pkg<2\" holds \"<\"",
        "packages.present[8]: version \">1\" holds \">\"",
        "packages.absent[0]: name \"-y\" starts with \"-\"",
        "packages.absent[1]: name \"a'b\" holds a quote",
        "packages.absent[2]: version \"1\\\\\" holds a backslash"}},
      {"sysctls and kernel parameters",
       [](BaseLinuxBakeSpecs& s) {
         s.SysctlList = {{"vm.swappiness", " "}, {"", ""}};
         s.KernelSpec.Parameters = {{"", "1"}};
       },
       {"sysctls[1]: bakery/bake_specs: sysctls[].key is required",
        "sysctls[1]: bakery/bake_specs: sysctls[].value is required",
        "kernel.parameters[0]: bakery/bake_specs: kernel.parameters[].key is required"}},
      // Each pair becomes one line of a sysctl file or one word of the boot loader's script: a
      // line break or another control character would add lines of its own.
      {"control characters in sysctls and kernel parameters",
       [](BaseLinuxBakeSpecs& s) {
         s.SysctlList = {{"vm.swappiness", "1\nkernel.sysrq=1"}, {"net.core\r", "1"}, {"vm.a", "x\ty"}};
         s.KernelSpec.Parameters = {{"quiet\n}\nmenuentry x {", "1"}, {"console", "tty\x7f"}};
       },
       {"sysctls[0]: bakery/bake_specs: sysctls[] must not contain control characters: got \"1\\nkernel.sysrq=1\"",
        "sysctls[1]: bakery/bake_specs: sysctls[] must not contain control characters: got \"net.core\\r\"",
        "sysctls[2]: bakery/bake_specs: sysctls[] must not contain control characters: got \"x\\ty\"",
        "kernel.parameters[0]: bakery/bake_specs: kernel.parameters[] must not contain control characters: got "
        "\"quiet\\n}\\nmenuentry x {\"",
        "kernel.parameters[1]: bakery/bake_specs: kernel.parameters[] must not contain control characters: got "
        "\"tty\\x7f\""}},
      {"service without suffix, enabled and masked",
       [](BaseLinuxBakeSpecs& s) {
         s.ServiceList = {{"containerd", ServiceStatusEnabled, ServiceMaskMasked, false}};
       },
       {"services[0] (containerd): must have a valid systemd unit type suffix (.service, .socket, "
        ".timer, .target, "
        ".mount, .automount, .path, .swap, .slice, .scope)",
        "services[0] (containerd): bakery/bake_specs: services[]: cannot enable and mask a service "
        "simultaneously"}},
      {"service status and mask in capitals",
       [](BaseLinuxBakeSpecs& s) {
         s.ServiceList = {{"a.timer", "", "", false},
                          {"b.socket", "Enabled", "Masked", false},
                          {"", "", "", false}};
       },
       {"services[1] (b.socket): invalid status \"Enabled\", must be \"enabled\" or \"disabled\"",
        "services[1] (b.socket): invalid mask \"Masked\", must be \"masked\" or \"unmasked\"",
        "services[2]: bakery/bake_specs: services[].name is required"}},
      // A name holding what a terminal acts on is shown quoted; one of printable text as it is.
      {"service names with escape sequences and stray bytes",
       [](BaseLinuxBakeSpecs& s) {
         s.ServiceList = {{"\x1b]0;owned\a\x1b[2J", "on", "", false},
                          {"caf\xe9", "", "hidden", false},
                          {"x\x1b[31m.service", ServiceStatusEnabled, ServiceMaskMasked, false},
                          {"d\u00e9j\u00e0", "", "", false}};
       },
       {"services[0] (\"\\x1b]0;owned\\a\\x1b[2J\"): must have a valid systemd unit type suffix (.service, .socket, "
        ".timer, .target, .mount, .automount, .path, .swap, .slice, .scope)",
        "services[0] (\"\\x1b]0;owned\\a\\x1b[2J\"): name holds white space or a control character",
        "services[0] (\"\\x1b]0;owned\\a\\x1b[2J\"): invalid status \"on\", must be \"enabled\" or \"disabled\"",
        "services[1] (\"caf\\xe9\"): must have a valid systemd unit type suffix (.service, .socket, .timer, "
        ".target, .mount, .automount, .path, .swap, .slice, .scope)",
        "services[1] (\"caf\\xe9\"): invalid mask \"hidden\", must be \"masked\" or \"unmasked\"",
        "services[2] (\"x\\x1b[31m.service\"): name holds white space or a control character",
        "services[2] (\"x\\x1b[31m.service\"): bakery/bake_specs: services[]: cannot enable and mask a service "
        "simultaneously",
        "services[3] (d\u00e9j\u00e0): must have a valid systemd unit type suffix (.service, .socket, .timer, "
        ".target, .mount, .automount, .path, .swap, .slice, .scope)"}},
      // A name goes to systemctl as one argument: what would make it more than one name, or a
      // command to a shell, is refused as in package names; a unit's own leading "-" (the root
      // mount), its escapes and its instance stay.
      {"service names that are more than a name",
       [](BaseLinuxBakeSpecs& s) {
         s.ServiceList = {{"a.service\nb.service", ServiceStatusEnabled, "", false},
                          {"a.service;reboot", ServiceStatusEnabled, "", false},
                          {"$(id).service", ServiceStatusEnabled, "", false},
                          {"a b.service", ServiceStatusDisabled, "", false},
                          {"a'b.service", ServiceStatusDisabled, "", false},
                          {"a|b.service", ServiceStatusDisabled, "", false},
                          {"a\u2028b.service", ServiceStatusDisabled, "", false},
                          {"-.mount", "", ServiceMaskMasked, false},
                          {"mnt-a\\x2db.mount", ServiceStatusEnabled, "", false},
                          {"getty@tty1.service", ServiceStatusEnabled, "", true}};
       },
       {"services[0] (\"a.service\\nb.service\"): name holds white space or a control character",
        "services[1] (a.service;reboot): must have a valid systemd unit type suffix (.service, .socket, .timer, "
        ".target, .mount, .automount, .path, .swap, .slice, .scope)",
        "services[1] (a.service;reboot): name holds \";\"",
        "services[2] ($(id).service): name holds \"$\"",
        "services[3] (a b.service): name holds white space or a control character",
        "services[4] (a'b.service): name holds a quote",
        "services[5] (a|b.service): name holds \"|\"",
        "services[6] (\"a\\u2028b.service\"): name holds white space or a control character"}},
      {"add-on name of 24, local bundle present, https bundle not looked up",
       [&](BaseLinuxBakeSpecs& s) {
         s.BriscoPackageLayersList = {
             layer(std::string(24, 'n'), "addons/n", existing),
             layer("web", "addons/web", "https://missing.example.com/b.tar")};
       },
       {}},
      {"add-on name of 25",
       [&](BaseLinuxBakeSpecs& s) {
         s.BriscoPackageLayersList = {layer(std::string(25, 'n'), "r", existing)};
       },
       {"addons[0]: bakery/bake_specs: addon OVF key exceeds 62 characters: OVF key "
        "corvan-system.guest.kubernetes.addons." +
        std::string(25, 'n') + " exceeds 62 characters"}},
      {"add-on unsafe names",
       [&](BaseLinuxBakeSpecs& s) {
         s.BriscoPackageLayersList = {layer("a..b", "ok/path", existing),
                                      layer("name-", "bad path", existing)};
       },
       {"addons[0]: bakery/bake_specs: addon Name/RepoPath contains unsafe characters: Name "
        "\"a..b\"",
        "addons[1]: bakery/bake_specs: addon Name/RepoPath contains unsafe characters: Name "
        "\"name-\"",
        "addons[1]: bakery/bake_specs: addon Name/RepoPath contains unsafe characters: RepoPath "
        "\"bad path\""}},
      {"add-on missing fields and bundle",
       [&](BaseLinuxBakeSpecs& s) {
         s.BriscoPackageLayersList = {layer("", "", ""), layer("x", "y", "/nonexistent/bundle.tar"),
                                      layer("x", "y", "HTTPS://example.com/b.tar")};
       },
       {"addons[0]: bakery/bake_specs: required addon field is missing: Name is required",
        "addons[0]: bakery/bake_specs: required addon field is missing: RepoPath is required",
        "addons[0]: bakery/bake_specs: required addon field is missing: ThickBundleSource is "
        "required",
        "addons[1]: bakery/bake_specs: addon thick bundle path not found: ThickBundleSource "
        "\"/nonexistent/bundle.tar\" does not exist",
        "addons[2]: bakery/bake_specs: addon thick bundle path not found: ThickBundleSource "
        "\"HTTPS://example.com/b.tar\" does not exist"}},
      {"files",
       [](BaseLinuxBakeSpecs& s) {
         s.FileList = {{"ftp://anything", "/etc/a", 0}, {"", "etc/motd", 0}, {"x", "", 0}};
       },
       {"files[1]: bakery/bake_specs: files[].source is required",
        "files[1]: bakery/bake_specs: files[].destination must be an absolute path: got "
        "\"etc/motd\"",
        "files[2]: bakery/bake_specs: files[].destination is required"}},
  };
  for (const auto& c : cases) {
    RhelBakeSpecs s;
    FillValid(s, "rhel", "9", 20480);
    c.change(s);
    ExpectProblems(s.Validate(), c.want, c.name);
  }
}

TEST(ValidateTest, SnapshotTimestampsOfUbuntu) {
  struct Case {
    std::string stamp;
    std::string want;  // the snapshot problem after the sentinel; empty: passes
  };
  const std::string format =
      "invalid format: expected YYYYMMDDTHHMMSSZ (e.g., 20240301T030400Z): parsing time ";
  const Case cases[] = {
      {"", ""},
      {" 20240301T030400Z ", ""},
      {"20240301T030400.5Z", ""},
      {"20240229T000000Z", ""},
      {"yes", format + R"("yes" as "20060102T150405Z": cannot parse "yes" as "2006")"},
      {"2024-03-01",
       format + R"("2024-03-01" as "20060102T150405Z": cannot parse "-03-01" as "01")"},
      {"20240301t030400Z",
       format + R"("20240301t030400Z" as "20060102T150405Z": cannot parse "t030400Z" as "T")"},
      {"20240301T030400",
       format + R"("20240301T030400" as "20060102T150405Z": cannot parse "" as "Z")"},
      {"20240301T030400Zx", format + R"("20240301T030400Zx": extra text: "x")"},
      {"20241301T000000Z", format + R"("20241301T000000Z": month out of range)"},
      {"20240301T240000Z", format + R"("20240301T240000Z": hour out of range)"},
      {"20240301T006000Z", format + R"("20240301T006000Z": minute out of range)"},
      {"20240301T000060Z", format + R"("20240301T000060Z": second out of range)"},
      {"20230229T000000Z", format + R"("20230229T000000Z": day out of range)"},
      {"20230228T235959Z",
       "snapshot date 20230228T235959Z precedes Ubuntu Snapshot Service start (2023-03-01)"},
  };
  for (const auto& c : cases) {
    UbuntuBakeSpecs s;
    FillValid(s, "ubuntu", "22.04", 20480);
    s.SnapshotTimestamp = c.stamp;
    auto st = s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.stamp << ": " << Text(st);
    } else {
      EXPECT_EQ(Text(st), kFailed + c.want) << c.stamp;
    }
  }
}

TEST(ValidateTest, LumoraSnapshotProblemFollowsTheLinuxProblems) {
  const std::string bad =
      "bakery/lumora_bake_specs: snapshot repo URL must be an http/https URL, got ";
  struct Case {
    std::string url;
    bool linux_fault;
    std::string want;
  };
  const Case cases[] = {
      {"https://snap.example.com/lumora/5", false, ""},
      {"ftp://snap.example.com/lumora/5", false,
       kFailed + bad + "\"ftp://snap.example.com/lumora/5\""},
      {"https:///lumora/5", false, kFailed + bad + "\"https:///lumora/5\""},
      {"https://snap example.com/", false, kFailed + bad + "\"https://snap example.com/\""},
      {"ftp://u:pw-snap@snap.example.com/lumora/5", false,
       kFailed + bad + "\"ftp://u:xxxxx@snap.example.com/lumora/5\""},
      {"https://s/" + std::string(503, 'a'), false,
       kFailed + std::string("bakery/lumora_bake_specs: snapshot repo URL exceeds 512 characters")},
      {"", true, kFailed + std::string("bakery/bake_specs: metadata.name is required")},
      {"ftp://s/x", true,
       kFailed + std::string("bakery/bake_specs: metadata.name is required\n") + kFailed + bad +
           "\"ftp://s/x\""},
  };
  for (const auto& c : cases) {
    LumoraBakeSpecs s;
    FillValid(s, "lumora", "5", 20480);
    s.SnapshotRepoURL = c.url;
    if (c.linux_fault) s.MetadataSpec.Name = "";
    auto st = s.Validate();
    EXPECT_EQ(Text(st), c.want) << c.url;
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrValidationFailed));
      EXPECT_EQ(errors::Is(st.error(), ErrMetadataNameRequired), c.linux_fault);
    }
  }
}

TEST(ValidateTest, ManyFaultsAreAllReportedInOrder) {
  UbuntuBakeSpecs s;
  FillValid(s, "ubuntu", "", 100);
  s.OVFSpec.Properties = {{"BUILD_DATE", ""}};
  s.BakeModeValue = "odd";
  s.RepoSpecs.Repomds = {{"", "https://r", true, true, 0, "ftp://s/a.list"}};
  s.RepoSpecs.Debs = {{"d", "http://d", {}, {"main"}, "", "2024-03-01"}};
  s.SysctlList = {{"k", ""}};
  s.ServiceList = {{"containerd.service", ServiceStatusEnabled, ServiceMaskMasked, false}};
  s.BriscoPackageLayersList = {{"", "r", "https://b", ""}};
  s.FileList = {{"", "/x", 0}};
  s.SnapshotTimestamp = UTCStamp(std::chrono::hours(48));

  auto st = s.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      kFailed +
          Lines({
              "bakery/bake_specs: os.version is required",
              "disk size must be at least 20Gi for ubuntu (got 100 MiB)",
              "bakery/bake_specs: ovf.properties key collides with a built-in baker property key: "
              "key "
              "\"BUILD_DATE\"",
              "bakery/bake_specs: ovf.properties value must not be empty: key \"BUILD_DATE\"",
              "bakery/bake_specs: bakeMode must be \"standard\" or \"custom\": got \"odd\"",
              "repositories.repomds[0]: bakery/bake_specs: repositories.repomds[].name is required",
              "repositories.repomds[0].snapshot: bakery/bake_specs: "
              "repositories.repomds[].snapshot URL "
              "is invalid: must use http or https, got \"ftp\"",
              "repositories.debs[0]: bakery/bake_specs: repositories.debs[].suites is required",
              "invalid format: expected YYYYMMDDTHHMMSSZ (e.g., 20240301T030400Z) format or yes/no "
              "value: "
              "parsing time \"2024-03-01\" as \"20060102T150405Z\": cannot parse \"-03-01\" as "
              "\"01\"",
              "sysctls[0]: bakery/bake_specs: sysctls[].value is required",
              "services[0] (containerd.service): bakery/bake_specs: services[]: cannot enable and "
              "mask a "
              "service simultaneously",
              "addons[0]: bakery/bake_specs: required addon field is missing: Name is required",
              "files[0]: bakery/bake_specs: files[].source is required",
          }) +
          "\n" + kFailed + "snapshot timestamp " + s.SnapshotTimestamp +
          " cannot be in the future");
  for (const auto& sentinel :
       {ErrValidationFailed, ErrOSVersionRequired, ErrOVFPropertyKeyBuiltin,
        ErrOVFPropertyValueEmpty, ErrBakeModeInvalid, ErrRepomdNameRequired,
        ErrRepomdSnapshotURLInvalid, ErrDebSuitesRequired, ErrSysctlValueRequired,
        ErrServiceEnabledAndMasked, ErrAddonFieldMissing, ErrFileSourceRequired})
    EXPECT_TRUE(errors::Is(st.error(), sentinel)) << sentinel.Message();
  for (const auto& absent : {ErrOSNameRequired, ErrDiskSizeNotPositive, ErrFileDestinationRequired})
    EXPECT_FALSE(errors::Is(st.error(), absent)) << absent.Message();
}

class WindowsValidateTest : public ::testing::Test {
 protected:
  platform::testing::CapturedLog log_;
};

TEST_F(WindowsValidateTest, AccountsWarnOnceAndRegistryTypesAreExact) {
  WindowsBakeSpecs s;
  FillValid(s, "windows", "2022", 61440);
  s.WindowsSpec.Accounts = {{"admin", "pw", "", "", ""}, {"", "", "", "", ""}};
  s.WindowsSpec.Registries = {{"HKLM\\X", "V", "DWORD", "", 1}, {"", "", "dword", "", 0}};
  auto st = s.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      kFailed +
          Lines({"windows.accounts[1]: bakery/bake_specs: windows.accounts[].name is required",
                 "windows.accounts[1]: bakery/bake_specs: windows.accounts[].password is required",
                 "windows.registries[1]: bakery/bake_specs: windows.registries[].key is required",
                 "windows.registries[1]: bakery/bake_specs: windows.registries[].name is required",
                 "windows.registries[1]: bakery/bake_specs: windows.registries[].type is invalid: "
                 "got "
                 "\"dword\""}));
  EXPECT_EQ(log_.str(),
            "level=WARN msg=\"WindowsAccountSpecs is deprecated as of v3.7 and will be removed in "
            "v3.8; local user "
            "accounts should not be configured via baker\" accounts_count=2\n");

  log_.str("");
  s.WindowsSpec.Accounts = {};
  s.WindowsSpec.Registries = {{"k", "n", "MULTI_SZ", "", 0}};
  EXPECT_TRUE(s.Validate());
  EXPECT_EQ(log_.str(), "");
}

}  // namespace
}  // namespace pkg::types

// Set OZV_UPDATE_GOLDEN=1 to rewrite the golden templates under testdata/templates.
#include "internal/limaops/template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/limaops/stand_in.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::limaops {
namespace {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace fs = std::filesystem;
using platform::testing::RunShell;
using platform::testing::TempDir;
using testing::ShellQuote;
using testing::Slurp;
using testing::Spit;

// OZV_TEST_SRCDIR is fixed at compile time, so a run that rewrites the templates changes the files
// below that directory, whatever the working directory is.
const fs::path kGolden = fs::path(OZV_TEST_SRCDIR) / "testdata" / "templates";


// The key holds spaces, so a generated script has to treat it as one quoted value; a change in
// that quoting shows up in the golden files.
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyOnlyForTests0000000000000000 dev@host";

// The smallest specs these tests pass through GenerateVMTemplate with success: a name, an OS type
// and an image. A test then sets just the fields it is about, so a difference in the result comes
// from those fields.
types::VMTemplateGenerateSpecs Base(types::OSType os = types::OSTypeUbuntu2204) {
  types::VMTemplateGenerateSpecs s;
  s.VMName = "node-1";
  s.OSType = std::move(os);
  s.ImageLocation = "/var/lib/images/node.qcow2";
  return s;
}

// The name is both the trace label and the stem of the golden file, so it must be unique; two
// cases with one name would share a file, and an update would keep only the later text.
struct Golden {
  const char* name;
  types::VMTemplateGenerateSpecs specs;
};

std::vector<Golden> GoldenCases() {
  std::vector<Golden> cases;
  cases.push_back({"defaults", Base()});

  auto sized = Base(types::OSTypeUbuntu2404);
  sized.CPUs = 4;
  sized.Memory = 8;
  sized.Disk = 100;
  sized.Arch = "aarch64";
  sized.ImageDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  sized.GossBinaryMount = "/opt/goss";
  sized.GossSpecsMount = "/srv/specs";
  // A std::map walks these keys in byte order: B, _x, a10, a2. An order that reads digits as
  // numbers would put a2 before a10, so the golden file settles which one the encoder follows.
  sized.Env = {{"a10", "ten"}, {"a2", "two"}, {"B", "on"}, {"_x", "1"}};
  sized.ProvisionScripts = {{"user", "#!/bin/sh\necho hello\n"}};
  cases.push_back({"sized", sized});

  auto rhel = Base(types::OSTypeRHEL9);
  rhel.Username = "builder";
  rhel.Password = "s3cret pass";
  rhel.SSHPublicKey = kKey;
  cases.push_back({"rhel-9-user-password-key", rhel});

  auto lumora = Base(types::OSTypeLumora5);
  lumora.Username = "builder";
  lumora.SSHPublicKey = kKey;
  cases.push_back({"lumora-5-user-key", lumora});
  // Copied from the case above so that the inputs differ in OS type alone; any other difference
  // between the two golden files comes from how the builder treats that type.
  auto immutable = lumora;
  immutable.OSType = types::OSTypeLumoraImmutable5;
  cases.push_back({"lumora-immutable-5-user-key", immutable});

  auto key_only = Base();
  key_only.SSHPublicKey = kKey;
  cases.push_back({"key-without-user", key_only});

  auto user_only = Base();
  user_only.Username = "builder";
  cases.push_back({"user-only", user_only});

  auto windows = Base(types::OSTypeWindows2022);
  windows.Username = "builder";
  windows.Password = "s3cret";
  windows.SSHPublicKey = kKey;
  cases.push_back({"windows-2022-user-password-key", windows});
  // No user is named here, so the password has no account to go with; GeneratedStepChoice shows
  // that such a script holds nothing but its header comment.
  auto windows_pw = Base(types::OSTypeWindows2019);
  windows_pw.Password = "s3cret";
  cases.push_back({"windows-2019-password-only", windows_pw});
  auto windows_user = Base(types::OSTypeWindows2022);
  windows_user.Username = "builder";
  cases.push_back({"windows-2022-user-only", windows_user});

  auto suite = Base(types::OSTypeLumora5);
  suite.Username = "builder";
  suite.Password = "s3cret";
  suite.GossSpecContent = "file:\n  /etc/hostname:\n    exists: true\n";
  cases.push_back({"suite-with-user-password", suite});
  auto suite_plain = Base(types::OSTypeUbuntu2204);
  // The text has no final line feed, and it holds $HOME and backquotes, which a shell would expand
  // in a here-document with an unquoted delimiter.
  suite_plain.GossSpecContent = "command:\n  echo $HOME `id`:\n    exit-status: 0";
  cases.push_back({"suite-no-final-line-feed", suite_plain});
  return cases;
}

TEST(GenerateVMTemplate, GoldenTemplates) {
  // Only the presence of the variable counts: an empty value or "0" also turns rewriting on.
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    auto r = GenerateVMTemplate(&c.specs);
    ASSERT_TRUE(r) << r.error().Message();
    // The ID is the name of the specs type, not the name of the virtual machine.
    EXPECT_EQ(r->SpecsID, "types.VMTemplateGenerateSpecs");
    EXPECT_EQ(r->Status, "pass");
    EXPECT_EQ(r->TemplatePath, "");
    EXPECT_FALSE(r->TimeTaken.empty());
    const fs::path golden = kGolden / (std::string(c.name) + ".yaml");
    // In update mode the comparison below reads back what was just written, so it says nothing
    // about the old template. The checks after it still run against the new text.
    if (update) Spit(golden, r->TemplateYAML);
    EXPECT_EQ(r->TemplateYAML, Slurp(golden));

    // The document reads back as the template that was built.
    const LimaTemplate t = buildLimaTemplate(c.specs);
    YAML::Node doc = YAML::Load(r->TemplateYAML);
    EXPECT_EQ(doc["vmType"].as<std::string>(), "qemu");
    EXPECT_EQ(doc["cpus"].as<int>(), t.CPUs);
    EXPECT_EQ(doc["memory"].as<std::string>(), t.Memory);
    EXPECT_EQ(doc["disk"].as<std::string>(), t.Disk);
    EXPECT_EQ(doc["images"][0]["location"].as<std::string>(), c.specs.ImageLocation);
    EXPECT_TRUE(doc["ssh"]["loadDotSSHPubKeys"].as<bool>());
    EXPECT_TRUE(doc["containerd"].IsMap());
    // Both containerd flags are false and so left out, but the key itself must stay as an empty
    // map; dropping it along with its fields would fail here.
    EXPECT_EQ(doc["containerd"].size(), 0u);
    EXPECT_TRUE(doc["plain"].as<bool>());
    // The key must be present exactly when there are steps. This is an ASSERT because the loop
    // below indexes into the node.
    ASSERT_EQ(doc["provision"].IsDefined(), !t.Provision.empty());
    for (size_t i = 0; i < t.Provision.size(); ++i) {
      EXPECT_EQ(doc["provision"][i]["mode"].as<std::string>(), t.Provision[i].Mode);
      EXPECT_EQ(doc["provision"][i]["script"].as<std::string>(), t.Provision[i].Script);
    }
    EXPECT_EQ(doc["mounts"].IsDefined(), !t.Mounts.empty());
    EXPECT_EQ(doc["env"].IsDefined(), !t.Env.empty());

    // Generated Linux scripts are valid bash.
    const std::string script = buildCloudInitScript(c.specs);
    // Windows scripts are PowerShell, which bash cannot parse, and an empty script means that no
    // step was generated. For the others, bash -n reads the syntax without running a command, so
    // no user is created on the test machine.
    if (!script.empty() && c.specs.OSType != types::OSTypeWindows2019 &&
        c.specs.OSType != types::OSTypeWindows2022) {
      TempDir dir("lima-script");
      Spit(fs::path(dir.path()) / "s.sh", script);
      auto check = RunShell("bash -n " + ShellQuote(dir.path() + "/s.sh"));
      EXPECT_EQ(check.status, 0) << check.output;
    }
  }
}

TEST(GenerateVMTemplate, GeneratedStepChoice) {
  struct Row {
    const char* what;
    types::VMTemplateGenerateSpecs specs;
    size_t steps;
    const char* mode;  // of the generated step, when there is one
  };
  auto none = Base();
  none.ProvisionScripts = {{"system", "true"}};
  auto suite = Base();
  suite.GossSpecContent = "x: 1\n";
  suite.Username = "builder";
  auto user = Base();
  user.Username = "builder";
  auto windows_pw = Base(types::OSTypeWindows2022);
  windows_pw.Password = "pw";
  const std::vector<Row> rows = {
      {"nothing to set up", Base(), 0, nullptr},
      {"caller step only", none, 1, nullptr},
      {"suite wins over user", suite, 1, "boot"},
      {"user", user, 1, "system"},
      {"windows password only", windows_pw, 1, "system"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const LimaTemplate t = buildLimaTemplate(row.specs);
    ASSERT_EQ(t.Provision.size(), row.steps);
    // A null mode marks rows without a generated step. It also keeps back() away from the empty
    // list of the first row, where calling it would be undefined.
    if (row.mode) {
      EXPECT_EQ(t.Provision.back().Mode, row.mode);
    }
  }
  // The suite's step creates no user.
  EXPECT_EQ(buildCloudInitScript(suite).find("useradd"), std::string::npos);
  // The password is dropped because there is no user to give it to. The header alone still makes
  // the script non-empty, which is why the row above counts one step for this case.
  EXPECT_EQ(buildWindowsCloudInitScript(windows_pw),
            "# PowerShell script for Windows user configuration\n# OS Type: windows-2022\n\n");
}

TEST(GenerateVMTemplate, DefaultImages) {
  struct Row {
    types::OSType os;
    const char* arch;
    std::string location;
    const char* want_arch;
  };
  const std::string server = std::string("https://") + kUbuntuCloudImageHost;
  // The template and the image file names spell the architecture differently: x86_64 becomes amd64
  // and aarch64 becomes arm64, and an empty value counts as x86_64. RHEL and Windows yield one
  // entry with an empty location, while an unknown type such as "plan9" falls back to Ubuntu
  // 22.04.
  const std::vector<Row> rows = {
      {types::OSTypeUbuntu2204, "", server + "/releases/22.04/release/ubuntu-22.04-server-cloudimg-amd64.img",
       "x86_64"},
      {types::OSTypeUbuntu2204, "aarch64",
       server + "/releases/22.04/release/ubuntu-22.04-server-cloudimg-arm64.img", "aarch64"},
      {types::OSTypeUbuntu2404, "aarch64",
       server + "/releases/24.04/release/ubuntu-24.04-server-cloudimg-arm64.img", "aarch64"},
      {types::OSTypeUbuntu2404, "x86_64",
       server + "/releases/24.04/release/ubuntu-24.04-server-cloudimg-amd64.img", "x86_64"},
      {types::OSTypeRHEL8, "", "", "x86_64"},
      {types::OSTypeWindows2022, "", "", "x86_64"},
      {types::OSType{"plan9"}, "", server + "/releases/22.04/release/ubuntu-22.04-server-cloudimg-amd64.img",
       "x86_64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.os.value + "/" + row.arch);
    auto s = Base(row.os);
    s.ImageLocation.clear();
    // A digest describes the caller's own image. With no image location given it must not be
    // attached to a default image, whose contents it would not match, so the digest expected below
    // is empty.
    s.ImageDigest = "sha256:ignored";
    s.Arch = row.arch;
    auto images = getImagesForOSType(s);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].Location, row.location);
    EXPECT_EQ(images[0].Arch, row.want_arch);
    EXPECT_EQ(images[0].Digest, "");
  }
}

TEST(GenerateVMTemplate, WritesTheFile) {
  TempDir dir("lima-template");
  auto s = Base();
  s.Password = "pw";
  s.Username = "builder";
  // Neither a nor b exists yet, so the call has to make both parents.
  s.OutputPath = dir.path() + "/a/b/template.yaml";
  auto r = GenerateVMTemplate(&s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TemplatePath, s.OutputPath);
  EXPECT_EQ(Slurp(s.OutputPath), r->TemplateYAML);
  struct stat st;
  ASSERT_EQ(::stat(s.OutputPath.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-ID and sticky bits.
  // Only the owner may read the file, since the template can carry a password.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An earlier file is replaced, and a readable one no longer shows the password.
  Spit(s.OutputPath, std::string(100000, 'x'));
  ::chmod(s.OutputPath.c_str(), 0644);
  // Writing over the old file without cutting it would leave a tail of x after the template. The
  // mode given to open applies only when a file is created, so going from 0644 to 0600 takes more
  // than opening with the right mode. The equal text also shows that the same specs give the same
  // document twice.
  ASSERT_TRUE(GenerateVMTemplate(&s));
  EXPECT_EQ(Slurp(s.OutputPath), r->TemplateYAML);
  ASSERT_EQ(::stat(s.OutputPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(GenerateVMTemplate, Failures) {
  TempDir dir("lima-template");
  platform::testing::CapturedLog log;
  EXPECT_EQ(GenerateVMTemplate(nullptr).error().Message(), "rereviz/vm_template_gen_specs: validation failed");

  auto invalid = Base();
  invalid.VMName = "";
  invalid.OutputPath = dir.path() + "/t.yaml";
  auto r = GenerateVMTemplate(&invalid);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), types::ErrVMTemplateGenFailed));
  // Both checks must hold for one error: the general failure wraps the specific cause, so a caller
  // can test for either.
  EXPECT_TRUE(errors::Is(r.error(), types::ErrVMTemplateGenSpecsVMNameNotProvided));

  struct Row {
    const char* what;
    std::string output;  // relative to dir
    const char* want;
    const char* logged;
  };
  // Opening a FIFO for writing normally blocks until a reader appears, and there is none here, so
  // the writer has to refuse it rather than wait.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  Spit(fs::path(dir.path()) / "plain", "x");
  // "{d}" stands for the temporary directory, which differs from run to run. In the first row the
  // error names the parent that could not be made, not the template path.
  const std::vector<Row> rows = {
      {"parent is a file", "plain/t.yaml",
       "rereviz/vm_template_gen: file write failed: mkdir {d}/plain: not a directory",
       "failed to create output directory"},
      {"output is a folder", ".", "rereviz/vm_template_gen: file write failed: open {d}: is a directory",
       "failed to write template file"},
      {"output is a FIFO", "fifo",
       "rereviz/vm_template_gen: file write failed: open {d}/fifo: not a regular file",
       "failed to write template file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto s = Base();
    // The folder case uses the directory's bare path, without a trailing "/.", so that the path in
    // the message matches "{d}" exactly.
    s.OutputPath = row.output == "." ? dir.path() : dir.path() + "/" + row.output;
    auto failed = GenerateVMTemplate(&s);
    ASSERT_FALSE(failed);
    std::string want = row.want;
    // The 3 is the length of "{d}". Each expected text must hold the placeholder, because replace
    // throws std::out_of_range when find returns npos.
    want.replace(want.find("{d}"), 3, dir.path());
    EXPECT_EQ(failed.error().Message(), want);
    EXPECT_TRUE(errors::Is(failed.error(), types::ErrVMTemplateGenFileWriteFailed));
    EXPECT_NE(log.str().find(row.logged), std::string::npos) << log.str();
  }
}

// A suite or OS type that would break out of the generated script is refused before anything
// is written.
TEST(GenerateVMTemplate, RefusesScriptBreakouts) {
  TempDir dir("lima-template");
  struct Row {
    const char* what;
    types::OSType os;
    std::string suite;
    const char* cause;
  };
  // A here-document ends at the first line equal to its delimiter, so in the first row "rm -rf /"
  // would run as a command. The second row needs no line feed of its own, since the script adds
  // one to a suite that lacks it. The OS type is written into a script comment, and a line break
  // would end that comment and turn the rest into code. Line numbers in the messages count from 1.
  const std::vector<Row> rows = {
      {"delimiter line", types::OSTypeUbuntu2204, "a: 1\nGOSS_SPEC_EOF_9f3a1c\nrm -rf /\n",
       "test specification line 2 is the here-document delimiter \"GOSS_SPEC_EOF_9f3a1c\""},
      {"delimiter as the last line, no line feed", types::OSTypeUbuntu2204, "a: 1\nb: 2\nGOSS_SPEC_EOF_9f3a1c",
       "test specification line 3 is the here-document delimiter \"GOSS_SPEC_EOF_9f3a1c\""},
      {"line feed in the OS type", types::OSType{"ubuntu\ntouch /pwned"}, "",
       "OS type \"ubuntu\\ntouch /pwned\" holds a line break"},
      {"carriage return in the OS type", types::OSType{"x\ry"}, "", "OS type \"x\\ry\" holds a line break"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto s = Base(row.os);
    s.Username = "builder";
    s.GossSpecContent = row.suite;
    s.OutputPath = dir.path() + "/t.yaml";
    auto r = GenerateVMTemplate(&s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("rereviz/vm_template_gen: failed: ") + row.cause);
    EXPECT_TRUE(errors::Is(r.error(), types::ErrVMTemplateGenFailed));
    EXPECT_FALSE(fs::exists(s.OutputPath));
  }
  // Lines that only resemble the delimiter are the suite's own.
  auto s = Base();
  // A leading blank, a trailing blank and a trailing carriage return each make the line differ
  // from the delimiter, so the shell would read on past all three.
  s.GossSpecContent = " GOSS_SPEC_EOF_9f3a1c\nGOSS_SPEC_EOF_9f3a1c \nGOSS_SPEC_EOF_9f3a1c\r\n";
  EXPECT_TRUE(GenerateVMTemplate(&s));
}

// Suites with any bytes YAML must escape, and large ones, come back whole from the document.
TEST(GenerateVMTemplate, SuiteTextSurvivesTheDocument) {
  std::string big;
  // The loop stops at the first entry that brings the text to 2 MiB (2 << 20 = 2097152 bytes); the
  // counter keeps the paths distinct.
  for (int i = 0; big.size() < (2u << 20); ++i) big += "file:\n  /etc/f" + std::to_string(i) + ":\n    exists: true\n";
  // These are texts that YAML block scalars handle with difficulty: carriage returns, tabs and
  // control bytes, leading blanks that look like indentation, document markers, and final blank
  // lines that chomping could remove.
  const std::vector<std::string> suites = {
      "a: 1\r\nb: \"\\t\"\n\tc: \x01\x7f\n",
      "  leading blanks\ntrailing blanks  \n",
      "- just: a list\n# comment\n---\n...\n",
      "ends with blank lines\n\n\n",
      big,
  };
  for (const auto& suite : suites) {
    auto s = Base();
    s.GossSpecContent = suite;
    auto r = GenerateVMTemplate(&s);
    ASSERT_TRUE(r) << r.error().Message();
    YAML::Node doc = YAML::Load(r->TemplateYAML);
    EXPECT_EQ(doc["provision"][0]["script"].as<std::string>(), buildGossBootValidateScript(suite, s.OSType))
        << suite.substr(0, 40);
  }
}

// The boot step, run by bash in a scratch root, installs the suite byte for byte and the unit,
// and starts the unit without waiting.
TEST(GossBootValidateScript, InstallsSuiteAndUnit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
  // Root alone is not enough, as containers often forbid new mount namespaces. A trial run tells
  // that apart from a failing script.
  if (RunShell("unshare -m true").status != 0) GTEST_SKIP() << "needs mount namespaces";
  struct Row {
    const char* what;
    types::OSType os;
    std::string suite;
    std::string installed;
  };
  // If the shell expanded this text, $(touch /pwned) would leave a file in the scratch root, which
  // is looked for at the end. The lone backslash, the quotes, the carriage return and the tab
  // would show other kinds of rewriting.
  const std::string tricky = "command:\n  x $(touch /pwned) `id` ${HOME}:\n    exit-status: 0\n\\\n'\"\r\n\t\n";
  const std::vector<Row> rows = {
      {"line feed at the end", types::OSTypeUbuntu2204, tricky, tricky},
      {"no line feed at the end", types::OSTypeLumora5, "a: 1", "a: 1\n"},
      {"empty lines kept", types::OSTypeLumoraImmutable5, "\n\na: 1\n\n", "\n\na: 1\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh root for each row, so that the systemctl log and any stray file come from that row's
    // run alone.
    TempDir dir("lima-root");
    const fs::path root = dir.path();
    fs::create_directories(root / "usr");
    fs::create_directories(root / "etc/systemd/system");
    fs::create_directories(root / "stub");
    // The links are relative, so inside the chroot they lead to the bind-mounted usr. Without them
    // /bin/bash and the loader it needs under lib or lib64 would not be found.
    for (const char* l : {"bin", "lib", "lib64", "sbin"}) fs::create_symlink(std::string("usr/") + l, root / l);
    Spit(root / "stub/systemctl", "#!/bin/sh\necho \"$*\" >> /systemctl.log\n");
    fs::permissions(root / "stub/systemctl", fs::perms::owner_all);
    Spit(root / "boot.sh", buildGossBootValidateScript(row.suite, row.os));
    // The bind mount lives in a private mount namespace and goes away with the shell, so the host
    // does not see it and removing the scratch directory cannot reach the real /usr. With /stub
    // first in PATH, systemctl resolves to the logging stub and not to the host's program.
    auto run = RunShell("unshare -m --propagation private sh -c " +
                        ShellQuote("mount --bind /usr " + root.string() + "/usr && chroot " + root.string() +
                          " /usr/bin/env -i PATH=/stub:/usr/bin:/usr/sbin /bin/bash /boot.sh"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Slurp(root / "etc/goss/goss.yaml"), row.installed);
    EXPECT_EQ(Slurp(root / "etc/systemd/system/goss-boot-validate.service"), buildGossBootValidateUnit(row.os));
    // The order matters: systemd has to reload its unit files before it can start one that was
    // just written. Not blocking matters too, as the unit sleeps before it runs the suite and
    // would hold up the boot step.
    EXPECT_EQ(Slurp(root / "systemctl.log"), "daemon-reload\nstart --no-block goss-boot-validate.service\n");
    EXPECT_FALSE(fs::exists(root / "pwned"));
  }
}

TEST(GossBootValidateUnit, LumoraResolverStepOnlyForLumora) {
  // Only the start of the command is matched, so the rest of that line can change without touching
  // this test.
  const std::string pre = "ExecStartPre=/bin/sh -c \"sed -i '/FallbackDNS/d'";
  for (const auto& os : {types::OSTypeLumora5, types::OSTypeLumoraImmutable5})
    EXPECT_NE(buildGossBootValidateUnit(os).find(pre), std::string::npos) << os.value;
  for (const auto& os : {types::OSTypeUbuntu2204, types::OSTypeRHEL9})
    EXPECT_EQ(buildGossBootValidateUnit(os).find(pre), std::string::npos) << os.value;
  const std::string unit = buildGossBootValidateUnit(types::OSTypeUbuntu2204);
  // The boot step starts the unit directly, so it needs no [Install] section, which systemd uses
  // only for enabling a unit.
  EXPECT_EQ(unit.find("[Install]"), std::string::npos);
  // The 30 is kGossSettleSeconds written out, so changing the constant means changing this line
  // too. The line feed keeps a longer number such as 300 from matching.
  EXPECT_NE(unit.find("ExecStartPre=/bin/sleep 30\n"), std::string::npos);
}

}  // namespace
}  // namespace internal::limaops

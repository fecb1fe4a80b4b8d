// The RHEL flavour: construction, the credential check, the pinned graphs under each repository
// lifecycle, and a whole bake on the stub root in which the subscription credentials act as
// canaries that must reach nothing but the registration step's two secret files.

#include "internal/docker/rhel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/docker/sysctl.h"
#include "internal/docker/sysprep.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/testing/yumroots.h"
#include "internal/docker/texts.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::docker::rhel_test {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using platform::testing::ScopedEnv;

// Credentials that must never leave the two secret files.
const char kUserCanary[] = "canary-user-5b1e0c";
// Quotes, a semicolon and two command substitutions: had a shell expanded this value on its way,
// the length and hash that the bake test expects from the registration call would no longer match.
const char kPasswordCanary[] = "canary-pw-9d7;'\"$(id)`x`";

// The shared starting point, returned by value so that a test can change its copy. It has
// something for each list: a pinned package, an unpinned one, a removal and a custom repository,
// with both lifecycles set to "remove".
BasicBakerInput Input(const std::string& os_image = "registry.invalid/stub/rhel:9") {
  BasicBakerInput in;
  in.OSName = "rhel";
  in.OSVersion = "9";
  in.OSImage = os_image;
  in.KubernetesDistributionImage = "registry.invalid/stub/k8s:1";
  // The two CA texts differ so that a mix-up shows: the whole bake expects "IMAGE CA" in the
  // finished bundle.
  in.CARoot = "IMAGE CA\n";
  in.BuildCARoot = "BUILD CA\n";
  in.RepositorySpec.Repomds = {{.Name = "Extra Repo", .BaseURL = "https://mirror.example/extra"}};
  in.RepositorySpec.BaseRepoLifecycle = "remove";
  in.RepositorySpec.CustomRepoLifecycle = "remove";
  in.CustomPackages.Present = {{"htop", "3.2-1"}, {"strace", ""}};
  in.CustomPackages.Absent = {{"telnet", "1.0"}};
  return in;
}

// The cast to a reference throws std::bad_cast when the baker is of another type, so calling this
// is itself a type check. The reference borrows from the unique_ptr and must not outlive it.
RhelBaker& AsRhel(const std::unique_ptr<LinuxBaker>& b) { return dynamic_cast<RhelBaker&>(*b); }

// A graph that cannot be marshalled records a failure and yields an empty string, so the caller
// runs on but the test still fails. The added newline keeps sections apart when dumps are joined.
std::string DumpOf(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

TEST(RhelBakerTest, ConstructorFillsTheConfiguration) {
  BasicBakerInput in = Input();
  in.Sysctls = {{"vm.max_map_count", "262144"}};
  auto baker = NewRhelBaker(in);
  ASSERT_TRUE(baker) << baker.error().Message();
  const RhelBaker& b = AsRhel(*baker);
  EXPECT_EQ(b.Config.OSName, "rhel");
  EXPECT_EQ(b.Config.OSVersion, "9");
  EXPECT_EQ(b.Config.OSImage, in.OSImage);
  EXPECT_EQ(b.Config.KubernetesDistributionImage, in.KubernetesDistributionImage);
  EXPECT_EQ(b.Config.CARoot, "IMAGE CA\n");
  EXPECT_EQ(b.Config.BuildCARoot, "BUILD CA\n");
  // Custom sysctls are merged over the base text; the second baker below shows that with none
  // given the base text stays as it is.
  EXPECT_EQ(b.Config.CustomSysctls, MergeSysctls(kRhelBaseSysctls, in.Sysctls));
  EXPECT_EQ(b.Config.UsrFilesystem, "");
  EXPECT_FALSE(b.Config.Immutable);
  ASSERT_TRUE(b.Config.PackageRepoSrcConfig);
  EXPECT_TRUE(b.Config.PackageRepoSrcConfig->DisableDefaultRepos);
  // The key comes from the repository's name: "Extra Repo" turns into "extra-repo", which is also
  // the stem of the .repo file that the bake test looks for.
  EXPECT_TRUE(b.RepoConfigurator->Rendered.contains("extra-repo"));

  in.Sysctls = {};
  auto plain = NewRhelBaker(in);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(AsRhel(*plain).Config.CustomSysctls, kRhelBaseSysctls);

  // The baseline's 76 entries count "open-gandrel" twice. Two custom packages bring the install
  // list to 78, so they sit at indexes 76 and 77, in input order.
  ASSERT_EQ(kRhelBaselinePackages.size(), 76u);
  EXPECT_EQ(std::count(kRhelBaselinePackages.begin(), kRhelBaselinePackages.end(), "open-gandrel"), 2);
  auto lists = RhelPackageLists(in.CustomPackages);
  ASSERT_EQ(lists.install.size(), 78u);
  // A version is joined to the name with a dash, while an empty version leaves the bare name. The
  // removal list drops the version: telnet 1.0 becomes "telnet".
  EXPECT_EQ(lists.install[76], "htop-3.2-1");
  EXPECT_EQ(lists.install[77], "strace");
  EXPECT_EQ(lists.remove, (std::vector<std::string>{"telnet"}));
}

TEST(RhelBakerTest, ConstructorRefusals) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer. Each one alters a fresh Input(),
    // so the refusal can only come from that one change.
    void (*change)(BasicBakerInput&);
    std::string want;  // start of the message
  };
  // "reenableAfterBake" is refused here for custom repositories, though the graph test below uses
  // it as a valid lifecycle for the base repositories.
  const Case cases[] = {
      {"no version", [](BasicBakerInput& in) { in.OSVersion.clear(); },
       "rhel baker: invalid basic baker input: docker/baker: OSVersion is required"},
      {"unknown custom lifecycle", [](BasicBakerInput& in) { in.RepositorySpec.CustomRepoLifecycle = "reenableAfterBake"; },
       "unknown lifecycle state for custom repos: reenableAfterBake"},
      {"repository base URL with a line break",
       [](BasicBakerInput& in) { in.RepositorySpec.Repomds.Mutable()[0].BaseURL = "https://m.example/\n[x]"; },
       "custom repository \"Extra Repo\": the base URL holds a line break"},
      {"repository named \"..\"", [](BasicBakerInput& in) { in.RepositorySpec.Repomds.Mutable()[0].Name = " .. "; },
       "custom repository \" .. \": the name does not make a file name of its own"},
      {"package version with a blank", [](BasicBakerInput& in) { in.CustomPackages.Present = {{"htop", "1 --x"}}; },
       "rhel baker: docker: version \"1 --x\" of present package \"htop\""},
  };
  for (const auto& c : cases) {
    BasicBakerInput in = Input();
    c.change(in);
    auto baker = NewRhelBaker(in);
    ASSERT_FALSE(baker) << c.what;
    EXPECT_THAT(baker.error().Message(), StartsWith(c.want)) << c.what;
  }
}

// Goes through the factory instead of NewRhelBaker, so the cast after it also proves that the OS
// name "rhel" selects the RHEL baker.
TEST(RhelBakerTest, GetRawStateNeedsBothCredentials) {
  LinuxBakerInput in;
  // Assigns only the basic part of the wider input; the fields that LinuxBakerInput adds keep
  // their defaults.
  static_cast<BasicBakerInput&>(in) = Input();
  auto baker = NewLinuxBakerFactory(in).CreateLinuxBaker(Context::Background());
  ASSERT_TRUE(baker) << baker.error().Message();
  (void)AsRhel(*baker);
  struct Case {
    const char* user;  // null: unset
    const char* password;
    bool ok;
  };
  // Unset and empty count alike as missing, for either variable; only the last row, with both
  // filled, may pass.
  const Case cases[] = {
      {nullptr, nullptr, false}, {"u", nullptr, false}, {nullptr, "p", false},
      {"u", "", false},          {"", "p", false},      {"u", "p", true},
  };
  for (const auto& c : cases) {
    // Both guards live for one iteration, so no row sees the values of the row before it.
    ScopedEnv user("RH_USERNAME", c.user);
    ScopedEnv password("RH_PASSWORD", c.password);
    platform::testing::CapturedLog log;
    auto raw = (*baker)->GetRawState(Context::Background());
    // Keeps unset and empty apart in failure messages: {"u", null} reads "u/(unset)" and {"u", ""}
    // reads "u/".
    const std::string what = std::string(c.user ? c.user : "(unset)") + "/" + (c.password ? c.password : "(unset)");
    if (c.ok) {
      ASSERT_TRUE(raw) << what << ": " << raw.error().Message();
      EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"Building Rhel Layer\""));
      continue;
    }
    ASSERT_FALSE(raw) << what;
    EXPECT_EQ(raw.error().Message(), "RH_USERNAME or RH_PASSWORD environment variable not set") << what;
    // An empty log shows that the check comes before the "Building Rhel Layer" record, so a
    // refused bake does not announce itself.
    EXPECT_EQ(log.str(), "") << what;
  }
}

TEST(RhelBakerTest, ComplianceIsTheStateItself) {
  auto baker = NewRhelBaker(Input());
  ASSERT_TRUE(baker) << baker.error().Message();
  // The added Run step gives the state some content. States are compared through their dumps,
  // where a step added by ApplyCompliance would show.
  const llb::State s = llb::Image("registry.invalid/stub/rhel:9").Run("true").Root();
  EXPECT_EQ(DumpOf((*baker)->ApplyCompliance(s)), DumpOf(s));
}

// Base and generalisation graphs for each base lifecycle (and both custom ones), pinned. The
// credentials are in the environment while the graphs are made and appear in none of them.
TEST(RhelBakerTest, GraphsUnderEachLifecycleMatchTheirPinnedDumps) {
  ScopedEnv user("RH_USERNAME", kUserCanary);
  ScopedEnv password("RH_PASSWORD", kPasswordCanary);
  struct Case {
    const char* file;
    const char* base;
    const char* custom;
    // Says whether the row keeps the package to remove, and so whether the removal may be logged.
    bool removals;
  };
  // The last row leaves both lifecycles empty, which the constructor accepts. Rows without
  // removals also pin the graph that has no removal step.
  const Case cases[] = {
      {"rhel_base_remove.dump", "remove", "remove", true},
      {"rhel_base_reenable.dump", "reenableAfterBake", "alwaysKeep", false},
      {"rhel_base_keep.dump", "alwaysKeep", "remove", true},
      {"rhel_base_unset.dump", "", "", false},
  };
  for (const auto& c : cases) {
    BasicBakerInput in = Input();
    in.RepositorySpec.BaseRepoLifecycle = c.base;
    in.RepositorySpec.CustomRepoLifecycle = c.custom;
    if (!c.removals) in.CustomPackages.Absent = {};
    auto baker = NewRhelBaker(in);
    ASSERT_TRUE(baker) << baker.error().Message();
    platform::testing::CapturedLog log;
    auto raw = (*baker)->GetRawState(Context::Background());
    ASSERT_TRUE(raw) << raw.error().Message();
    // Comparing two booleans checks both directions: the record must appear with removals and must
    // be absent without them.
    EXPECT_EQ(log.str().find("Removing custom packages for RHEL") != std::string::npos, c.removals) << c.file;
    if (c.removals) {
      EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"Removing custom packages for RHEL\" packages=[telnet]\n"));
    }
    // Both sections start from the same raw state, and nothing is solved, so this test needs no
    // engine.
    const std::string got = "# base\n" + DumpOf(*raw) + "# generalisation\n" + DumpOf(AsRhel(*baker).sysPrepGraph(*raw));
    EXPECT_THAT(got, Not(HasSubstr(kUserCanary))) << c.file;
    // Searches for the prefix because a dump may escape the quotes in the full password, and a
    // search for the whole value would then miss it.
    EXPECT_THAT(got, Not(HasSubstr("canary-pw"))) << c.file;
    EXPECT_THAT(log.str(), Not(HasSubstr("canary"))) << c.file;
    auto golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // rewritten file. The canary checks above have already run by then and still fail the test if
    // a credential got in.
    if (std::getenv("OZV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

// Cuts the "sha256:" prefix off the digest, as the expected registration call holds bare hex.
std::string Sha256Hex(const std::string& s) {
  return platform::buildengine::definition::Sha256Digest(s).substr(std::string("sha256:").size());
}

/// The files below dir holding any of the needles, found by the host's grep.
std::string FilesHolding(const std::string& dir, const std::vector<std::string>& needles, const std::string& scratch) {
  // The needles go through a file, one per line as grep -f reads them, so the shell never sees
  // their quotes and backquotes. -F takes them literally and -a searches binary files as text.
  std::ofstream patterns(scratch, std::ios::binary);
  for (const auto& n : needles) patterns << n << "\n";
  // Closing flushes the patterns; grep could otherwise read an empty or partial file.
  patterns.close();
  // grep exits with 1 when nothing matches, which is the hoped-for result, so "|| true" keeps that
  // from counting as a failed command.
  return platform::testing::RunShell("grep -rlaF -f " + scratch + " " + dir + " || true").output;
}

// Gives each bake a stub engine and a temporary working directory. The tests use relative paths
// such as "mount", so they depend on the change of directory in SetUp.
class RhelBakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the host tools the tests are skipped, not failed; GTEST_SKIP returns from SetUp
    // here, before any member is filled.
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
    fs::create_directories(work_.path() + "/cache");
    fs::create_directories(work_.path() + "/templates");
    fs::create_directories(out_);
    cwd_ = std::make_unique<testing::ScopedCwd>(work_.path());
  }
  // Members are destroyed in reverse order: cwd_ goes before work_, and the engine goes last. out_
  // is built from work_ and so has to be declared after it.
  std::unique_ptr<testing::StubEngine> env_;
  platform::testing::TempDir work_;
  std::string out_ = work_.path() + "/artefacts";
  std::unique_ptr<testing::ScopedCwd> cwd_;
};

TEST_F(RhelBakeTest, WholeBakeKeepsTheCredentialsInTheSecretFiles) {
  // Pushes the image with the common stub root and the RHEL root on it; the returned reference
  // replaces the default OS image.
  auto ref = env_->Push("rhel", {testing::StubRoot(), testing::RhelRoot()});
  ASSERT_TRUE(ref) << ref.error().Message();
  BasicBakerInput in = Input(*ref);
  in.Sysctls = {{"vm.max_map_count", "262144"}};
  auto baker = NewRhelBaker(in);
  ASSERT_TRUE(baker) << baker.error().Message();

  // Both guards have to last until SysPrep returns, because it reads the environment again for its
  // build secrets.
  ScopedEnv user("RH_USERNAME", kUserCanary);
  ScopedEnv password("RH_PASSWORD", kPasswordCanary);
  platform::testing::CapturedLog log;
  platform::errors::Status st;
  std::string graph;
  ::testing::internal::CaptureStderr();
  auto raw = (*baker)->GetRawState(env_->Ctx());
  // A plain test, not an ASSERT: returning early would leave stderr captured. The assertions wait
  // until the captured text has been fetched, so it can also be printed on failure.
  if (raw) {
    // Dumps the graph built from the same state that SysPrep receives, for the canary search at
    // the end.
    graph = DumpOf(AsRhel(*baker).sysPrepGraph((*baker)->ApplyCompliance(*raw)));
    st = (*baker)->SysPrep(env_->Ctx(), (*baker)->ApplyCompliance(*raw), out_);
  }
  const std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_TRUE(st) << st.error().Message() << "\n" << progress;

  const testing::Tree t = testing::ReadHostTree("mount");
  std::string install = "dnf install -y --allowerasing";
  // Built from the real list, so the repeated "open-gandrel" is expected twice and the line ends
  // in "htop-3.2-1 strace".
  for (const auto& p : RhelPackageLists(in.CustomPackages).install) install += " " + p;
  // The call log gives each credential as length and hash, so the check is exact to the byte
  // without the log holding the value. The lengths here are 18 and 24. Each 400:0:0 is a secret
  // file's mode, uid and gid.
  const std::string secret = [] {
    std::string u = kUserCanary, p = kPasswordCanary;
    return "--username=" + std::to_string(u.size()) + ":" + Sha256Hex(u) + " --password=" + std::to_string(p.size()) +
           ":" + Sha256Hex(p) + " --auto-attach secrets=400:0:0 400:0:0 ";
  }();
  // The log is compared as one string, so a missing, extra or reordered call fails. Among other
  // things this fixes registration before the update and installs, and unregistering after the
  // package queries.
  EXPECT_EQ(testing::Calls(t),
            "dnf install -y coreutils --allowerasing\n"
            "subscription-manager register " + secret + "\n"
            "subscription-manager repos --enable rhel-9-for-x86_64-baseos-rpms\n"
            "subscription-manager repos --enable rhel-9-for-x86_64-appstream-rpms\n"
            "subscription-manager repos --disable=*\n"
            "dnf update -y\n"
            "dnf reinstall -y systemd dbus dbus-broker dbus-common dbus-glib dbus-libs dbus-tools python3-dbus "
            "xdg-dbus-proxy systemd-pam\n" +
                install +
                "\ndnf remove -y telnet\n"
                "systemctl disable conntrackd\nsystemctl enable auditd\n"
                "systemctl enable preserve-hostname-cloud-init-cfg.service\n"
                "systemctl enable cloud-final cloud-config cloud-init cloud-init-local\n"
                "systemctl enable iptables ip6tables\nsystemctl enable chronyd\n"
                "rpm -qa\n"
                "subscription-manager config --rhsm.manage_repos=1\n"
                "rpm -qa --queryformat %{NAME}\\t%{VERSION}-%{RELEASE}\\n\n"
                "rpm -qa\n"
                "rpm -qa --queryformat %{VERSION}-%{RELEASE}\\n kernel\n"
                "subscription-manager unregister\nsubscription-manager clean\n"
                "yum autoremove -y\nyum -y clean all\nssh-keygen -A\n"
                "systemctl enable dbus-broker.service\nsystemctl set-default multi-user.target\n"
                "systemctl unmask systemd-logind.service\nsystemctl unmask systemd-remount-fs.service\n"
                "systemctl unmask getty.target\npasswd -l root\n");

  // Expects every installed package as name-version.arch, separated by blanks. pop_back drops the
  // last blank and relies on at least one package, or it would cut the equals sign.
  std::string exclude = "exclude=";
  for (const auto& p : testing::StubInstalledPackages()) exclude += p.name + "-" + p.version + "." + p.arch + " ";
  exclude.pop_back();
  struct Want {
    std::string path;
    mode_t perm;
    std::string data;  // checked when not empty
  };
  const Want wants[] = {
      {"etc/yum.conf", 0644, "[main]\ngpgcheck=1\n" + exclude + "\n"},
      {"etc/pki/tls/certs/ca-bundle.crt", 0644, "IMAGE CA\n"},
      {"etc/default/grub", 0644, std::string(texts::kRhelDefaultGrub)},
      {"etc/sysctl.conf", 0644, MergeSysctls(kRhelBaseSysctls, in.Sysctls)},
      {"etc/modules-load.d/kubernetes.conf", 0644, "overlay\nbr_netfilter\nnf_flow_table\n"},
      {"etc/logrotate.d/rsyslog", 0755, std::string(texts::kLogrotateRsyslog)},
      {"etc/cloud/cloud.cfg", 0644, "preserve_hostname: false\nssh_pwauth: true\n"},
      {"usr/lib/python3.9/site-packages/cloudinit/feature_overrides.py", 0644,
       std::string(texts::kCloudInitFeatureOverrides)},
      {"etc/sysconfig/iptables", 0644, std::string(texts::kIp4Save)},
      {"etc/sysconfig/ip6tables", 0644, std::string(texts::kIp6Save)},
      {"etc/cloud/cloud.cfg.d/99-network-uuid-cleanup.cfg", 0644, std::string(texts::kNetworkUUIDCleanup)},
      {"etc/cloud/cloud.cfg.d/05_logging.cfg", 0644, std::string(texts::kCloudInitLogging)},
      {"usr/local/bin/preserve-hostname-cloud-init-cfg.sh", 0755, std::string(texts::kPreserveHostnameScript)},
      {"etc/tuned/tuned-main.conf", 0644,
       "daemon = 1\nprofile_dirs = /usr/lib/tuned,/usr/lib/tuned/profiles,/etc/tuned,/etc/tuned/profiles\n"},
      {"tmp/export-packages.sh", 0755, std::string(texts::kExportPackagesRpm)},
  };
  for (const auto& w : wants) {
    auto it = t.find(w.path);
    ASSERT_NE(it, t.end()) << w.path;
    // The mask removes the file type bits but keeps setuid, setgid and sticky, so a stray special
    // bit fails the comparison as well.
    EXPECT_EQ(it->second.mode & 07777, w.perm) << w.path;
    EXPECT_EQ(it->second.uid, 0) << w.path;
    EXPECT_EQ(it->second.gid, 0) << w.path;
    if (!w.data.empty()) {
      EXPECT_EQ(it->second.data, w.data) << w.path;
    }
  }
  // The custom repository file is gone because its lifecycle is "remove". The secret paths must be
  // absent because secrets are mounted for the registration step and are no part of its result.
  for (const char* gone : {"etc/yum.repos.d/ubi.repo", "etc/dnf/protected.d/systemd.conf",
                           "etc/yum.repos.d/extra-repo.repo", "run/secrets/rh_username", "run/secrets/rh_password"})
    EXPECT_FALSE(t.contains(gone)) << gone;

  // With exceptions turned off, bad JSON gives a discarded value, which the is_array check then
  // reports as a normal failure.
  auto packages = nlohmann::json::parse(testing::ReadHostFile(out_ + "/package_list.json"), nullptr, false);
  ASSERT_TRUE(packages.is_array());
  std::vector<std::string> rows;
  for (const auto& p : testing::StubInstalledPackages()) rows.push_back(p.name + "\t" + p.version);
  // The exported list is expected in sorted order, so the stub's packages are sorted the same way.
  // The size check that follows must be fatal, as the loop indexes both lists.
  std::sort(rows.begin(), rows.end());
  ASSERT_EQ(packages.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(packages[i]["package"].get<std::string>() + "\t" + packages[i]["version"].get<std::string>(), rows[i]);
  EXPECT_EQ(testing::ReadHostFile(out_ + "/kernel_config"),
            "# Kernel configuration not available in container build\n# Installed kernel packages:\n"
            "kernel-5.14.0-427.el9.x86_64\n");
  auto info = nlohmann::json::parse(testing::ReadHostFile(out_ + "/system_info.json"), nullptr, false);
  ASSERT_TRUE(info.is_object());
  // Has the version-release form that the kernel query in the call list asks rpm for.
  EXPECT_EQ(info["kernel_version"], "5.14.0-427.el9");
  EXPECT_EQ(info["os"], (nlohmann::json{{"name", "Red Hat Enterprise Linux"}, {"version", "9.4"},
                                        {"description", "Red Hat Enterprise Linux 9.4 (Plow)"},
                                        {"family", "RedHat"}, {"pkg_mgr", "yum"}}));
  EXPECT_EQ(info["selinux"], (nlohmann::json{{"status", "unknown"}}));
  EXPECT_TRUE(fs::exists(out_ + "/repo_sources.tgz"));
  EXPECT_TRUE(fs::exists(out_ + "/kernel_tunables.tgz"));
  // A relative path, so this looks in the temporary working directory: no image archive may be
  // left there.
  EXPECT_FALSE(fs::exists("rhel-final.tar"));

  // The canaries: in no graph, progress line, log record (DEBUG included), exported file,
  // artefact, nor anywhere in the engine's state and cache.
  const std::vector<std::string> needles = {kUserCanary, kPasswordCanary, "canary-pw"};
  for (const auto& n : needles) {
    EXPECT_THAT(graph, Not(HasSubstr(n)));
    EXPECT_THAT(progress, Not(HasSubstr(n)));
    EXPECT_THAT(log.str(), Not(HasSubstr(n)));
  }
  // Proves that DEBUG records were captured at all; without them the searches above would say
  // nothing about that level.
  EXPECT_THAT(log.str(), HasSubstr("level=DEBUG"));
  // Lies beside the searched directories, not inside out_ or "mount", since the pattern file holds
  // the needles and would match itself.
  const std::string scratch = work_.path() + "/needles";
  EXPECT_EQ(FilesHolding(out_, needles, scratch), "");
  EXPECT_EQ(FilesHolding("mount", needles, scratch), "");
  EXPECT_EQ(FilesHolding(env_->Dir(), needles, scratch), "");
}

// The credentials are read again for the final solve: gone by then, the registration fails the
// solve, and its error carries no credential either.
TEST_F(RhelBakeTest, CredentialsGoneBeforeTheFinalSolveFailIt) {
  auto ref = env_->Push("rhel", {testing::StubRoot(), testing::RhelRoot()});
  ASSERT_TRUE(ref) << ref.error().Message();
  BasicBakerInput in = Input(*ref);
  in.RepositorySpec.Repomds = {};
  auto baker = NewRhelBaker(in);
  ASSERT_TRUE(baker) << baker.error().Message();
  // Declared outside the block so that the state outlives the credentials it was made under.
  platform::buildengine::llb::State raw;
  {
    // The guards end with this block, so the credentials are there for GetRawState's check and
    // gone before SysPrep.
    ScopedEnv user("RH_USERNAME", kUserCanary);
    ScopedEnv password("RH_PASSWORD", kPasswordCanary);
    auto r = (*baker)->GetRawState(env_->Ctx());
    ASSERT_TRUE(r) << r.error().Message();
    raw = *r;
  }
  // Only the password is missing now. The user name stays set so that there is a real value which
  // the error and the progress output could leak.
  ScopedEnv user("RH_USERNAME", kUserCanary);
  ScopedEnv password("RH_PASSWORD", nullptr);
  ::testing::internal::CaptureStderr();
  auto st = (*baker)->SysPrep(env_->Ctx(), raw, out_);
  const std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  // The prefix and the named step show that the solve itself failed, and not the early check in
  // GetRawState, which has a message of its own.
  EXPECT_THAT(st.error().Message(), StartsWith("error building final rhel state: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("subscription-manager register"));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr(kUserCanary)));
  EXPECT_THAT(progress, Not(HasSubstr(kUserCanary)));
}

}  // namespace
}  // namespace internal::docker::rhel_test

// The common step groups: their graphs pinned as canonical dumps, and solved for real on the
// stub root (calls in order, files with their modes and owners, the generalisation of a seeded
// tree). Set OZV_UPDATE_GOLDEN=1 to rewrite testdata/*.dump from the current graphs; review the
// diff before committing it.

#include "internal/docker/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/docker/sysctl.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/texts.h"
#include "platform/testing/testing.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::HasSubstr;
using testing::File;
using testing::Symlink;

// Never resolved: the dumps only name it.
constexpr const char* kGoldenImage = "registry.invalid/stub/os:golden";

// A file that cannot be opened gives an empty string, not an error, so a pinned dump that does not
// exist shows up as a mismatch against the whole graph.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A graph that fails to marshal is recorded as a failure and gives an empty string, so the caller
// carries on to its comparison. The added line end makes the stored dumps end in one, and both
// sides of each comparison come from here.
std::string DumpOf(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

TEST(StepGroupsTest, GraphsMatchTheirPinnedDumps) {
  // Only the presence of the variable counts, so a value of 0 or an empty one also rewrites the
  // files.
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  const std::pair<const char*, std::function<llb::State(const llb::State&)>> groups[] = {
      {"common_sys_tasks.dump", CommonSysTasks},
      {"common_k8s_tasks.dump", CommonK8sTasks},
      {"common_sysprep_tasks.dump", CommonSysPrepTasks},
  };
  for (const auto& [file, group] : groups) {
    std::string got = DumpOf(group(llb::Image(kGoldenImage)));
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / file;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next line reads the same file back. An update run therefore still compares, against what
    // has just been written.
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, ReadFile(golden)) << file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

// bash -n parses a script without running it, so syntax errors are found here without any of the
// script's effects on the host.
TEST(StepGroupsTest, StoredScriptsPassBashAndShellcheck) {
  const std::pair<const char*, std::string_view> scripts[] = {
      {"log_redirect.sh", texts::kLogRedirectScript},
      {"kubernetes_non_root.sh", texts::kKubernetesNonRoot},
  };
  platform::oci::testing::TempDir dir;
  for (const auto& [name, text] : scripts) {
    std::string path = dir.Write(name, text);
    auto bash = platform::testing::RunShell("bash -n " + path);
    EXPECT_EQ(bash.status, 0) << name << ": " << bash.output;
    // command -v exits non-zero when the program is not on PATH, which turns the rest of the test
    // into a skip, not a failure.
    if (system("command -v shellcheck >/dev/null") != 0) GTEST_SKIP() << "needs shellcheck";
    auto check = platform::testing::RunShell("shellcheck " + path);
    EXPECT_EQ(check.status, 0) << name << ": " << check.output;
  }
}

// A kernel-tunables file written by a step gives the same graph in every process: the merged
// lines do not depend on hashing or memory layout.
TEST(StepGroupsTest, MergedTunablesGiveOneGraphInTwoProcesses) {
  pkg::types::List<pkg::types::Sysctl> custom;
  // 101 is prime and 7919 % 101 is 41, so the 40 keys are all different and come in a scrambled
  // order: 0, 41, 82, 22 and so on. A merge that kept a hash order could hardly give the same text
  // twice by luck.
  for (int i = 0; i < 40; ++i) custom.push_back({"net.custom.key" + std::to_string(i * 7919 % 101), std::to_string(i)});
  std::string dump = DumpOf(llb::Image(kGoldenImage).Mkfile("/etc/sysctl.conf", 0644, MergeSysctls(kUbuntuBaseSysctls, custom)));
  // This is the child's half of the test. It writes its own dump and returns at once, which also
  // keeps the child from starting another process.
  if (const char* out = std::getenv("DOCKER_TEST_DUMP_TO")) {
    std::ofstream(out, std::ios::binary) << dump;
    return;
  }
  platform::oci::testing::TempDir dir;
  std::string other = dir.path() + "/dump";
  // The child is this same test program, named through the parent's process id because
  // /proc/self/exe would mean the shell that runs the command. The filter limits it to this one
  // test, and the parent is still alive while it waits, so the path stays valid.
  auto r = platform::testing::RunShell("DOCKER_TEST_DUMP_TO=" + other +
                                       " /proc/" + std::to_string(getpid()) +
                                       "/exe --gtest_filter=StepGroupsTest.MergedTunablesGiveOneGraphInTwoProcesses");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(other), dump);
}

// Fixture that gives each test its own engine and registry. A skip or a fatal failure in SetUp
// keeps the test body from running, so the bodies may use env_ without checking it.
class StubSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before Start, which returns success with a null pointer when a tool is
    // missing. Asking first turns that case into a skip that names the reason.
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  std::unique_ptr<testing::StubEngine> env_;
};

/// A used instance: cloud-init state, identity, host keys, network configuration, logs, swap.
std::vector<testing::LayerEntry> UsedInstance() {
  using testing::Dir;
  // Names that must match sit beside names that must not. "with space.yaml" has the decoys "with"
  // and "space.yaml.bak", which would be hit if a file list were split at blanks, and "line" plays
  // the same part for the name with a line end in it. Endings such as .LOG, .YAML and .Yaml check
  // that matching ignores case, and messages.1 is a rotated log beside the live one.
  return {
      Dir("etc"), Dir("etc/cloud"), File("etc/cloud/cloud-init.disabled", ""),
      Dir("var"), Dir("var/lib"), Dir("var/lib/cloud"), Dir("var/lib/cloud/instance"),
      File("var/lib/cloud/instance/user-data.txt", "secret"),
      Dir("var/log"), File("var/log/cloud-init.log", "ci"), File("var/log/cloud-init-output.log", "cio"),
      File("var/log/wtmp", "logins", 0600), File("var/log/lastlog", "last", 0600),
      File("var/log/syslog.log", "lines"), File("var/log/App.LOG", "lines"), Dir("var/log/sub"),
      File("var/log/sub/deep.Log", "lines"), File("var/log/messages", "kept"),
      File("var/log/messages.1", "old"), File("var/log/syslog.2.gz", "old"), File("var/log/dpkg.log.1", "old"),
      File("var/log/archive.tgz", "old"), File("var/log/z", "old"),
      Dir("lib"), Dir("lib/netplan"), File("lib/netplan/00-base.yaml", "n"), File("lib/netplan/README", "kept"),
      Dir("etc/netplan"), File("etc/netplan/50-cloud-init.YAML", "n"), Dir("etc/netplan/sub"),
      File("etc/netplan/sub/nested.Yaml", "n"), File("etc/netplan/with space.yaml", "n"),
      File("etc/netplan/with", "kept"), File("etc/netplan/space.yaml.bak", "kept"),
      File("etc/netplan/line\nbreak.yaml", "n"), File("etc/netplan/line", "kept"),
      Symlink("etc/netplan/link.yaml", "/etc/netplan/with"),
      Dir("run"), Dir("run/netplan"), File("run/netplan/90-run.yaml", "n"),
      Dir("run/cloud-init"), File("run/cloud-init/result.json", "{}"),
      Dir("etc/ssh"), File("etc/ssh/ssh_host_rsa_key", "k", 0600), File("etc/ssh/SSH_HOST_ed25519_key.pub", "k"),
      File("etc/ssh/sshd_config", "kept"),
      Dir("root"), Dir("root/.ssh"), File("root/.ssh/authorized_keys", "key"), File("root/.bash_history", "ls"),
      File("swap.img", "s"), File("swapfile", "s"), Dir("mnt"), Dir("mnt/resource"), File("mnt/resource/swapfile", "s"),
      // Links and special files in the log directory are neither followed nor touched.
      Symlink("var/log/evil.log", "/etc/passwd"), Symlink("var/log/evil.1", "/etc/group"),
      testing::LayerEntry{.path = "var/log/pipe.log", .mode = S_IFIFO | 0644}, Dir("var/log/dir.log"),
      File("var/log/dir.log/inner", "kept"),
  };
}

TEST_F(StubSolveTest, GroupsRunInOrderAndLeaveTheirFiles) {
  // The second list becomes a layer on top of the stub root, so the steps see the traces of use as
  // part of the base image.
  auto ref = env_->Push("os", {testing::StubRoot(), UsedInstance()});
  ASSERT_TRUE(ref) << ref.error().Message();
  // The innermost call comes first in the graph: system set-up, then the Kubernetes steps, then
  // generalisation, which so also works on what the first two leave behind.
  auto state = CommonSysPrepTasks(CommonK8sTasks(CommonSysTasks(llb::Image(*ref))));
  auto tree = env_->Solve(state);
  ASSERT_TRUE(tree) << tree.error().Message();
  const auto& t = *tree;

  EXPECT_EQ(testing::Calls(t),
            "systemctl enable logredirector.service\n"
            "systemctl enable logrotate.timer\n"
            "systemctl enable containerd\n"
            "systemctl enable registry\n"
            "systemctl enable kubelet\n"
            "systemctl enable chrony-wait.service\n"
            "kubectl completion bash\n"
            "kubeadm completion bash\n"
            "crictl completion bash\n"
            "systemctl disable containerd.service\n"
            "cloud-init clean --machine-id\n");

  struct Want {
    std::string path;
    mode_t mode;  // type and permission bits
    std::string data;  // checked when not empty
  };
  // Several of these paths already exist in the seeded image with other modes, so the table shows
  // that the steps set them: machine-id goes from 0444 to 0644, wtmp from 0600 to 0644 and lastlog
  // from 0600 to 0664. In login.defs only the PASS_MAX_DAYS line may change; its neighbours must
  // keep their exact bytes, the tab included.
  const Want wants[] = {
      {"etc/systemd/system/gandreld.service.d", S_IFDIR | 0755, ""},
      {"etc/systemd/system/gandreld.service.d/autorestart.conf", S_IFREG | 0644, "[Service]\nRestart=on-failure"},
      {"etc/corvan-tools", S_IFDIR | 0755, ""},
      {"etc/corvan-tools/tools.conf", S_IFREG | 0644,
       "[deployPkg]\nenable-custom-scripts = true\n\n[guestinfo]\nexclude-nics=verdel-gw*,*cali\n"},
      {"opt", S_IFDIR | 0755, ""},
      {"opt/log_redirect.sh", S_IFREG | 0755, std::string(texts::kLogRedirectScript)},
      {"etc/systemd/system/logredirector.service", S_IFREG | 0644, std::string(texts::kLogRedirectUnit)},
      {"etc/profile.d/kubernetes_non_root.sh", S_IFREG | 0644, std::string(texts::kKubernetesNonRoot)},
      {"var/log/kubernetes", S_IFDIR | 0755, ""},
      {"var/log/kubernetes/audit", S_IFDIR | 0755, ""},
      {"etc/modprobe.d/blocklist-nouveau.conf", S_IFREG | 0644, std::string(texts::kBlocklistNouveau)},
      {"etc/modprobe.d/blocklist-framebuffer.conf", S_IFREG | 0644, std::string(texts::kBlocklistFramebuffer)},
      {"etc/systemd/journald.conf", S_IFREG | 0644, std::string(texts::kJournaldConf)},
      {"etc/logrotate.d/messages", S_IFREG | 0755, std::string(texts::kLogrotateMessages)},
      {"etc/systemd/system/logrotate.timer.d", S_IFDIR | 0755, ""},
      {"etc/systemd/system/logrotate.timer.d/override.conf", S_IFREG | 0644,
       std::string(texts::kLogrotateTimerOverride)},
      {"etc/login.defs", S_IFREG | 0644, "MAIL_DIR /var/mail\nPASS_MAX_DAYS -1\nPASS_MIN_DAYS\t0\n"},
      {"var/lib/containerd", S_IFDIR | 0755, ""},
      {"usr/lib/systemd/system/docker.service", S_IFLNK | 0777, ""},
      {"usr/bin/ctr", S_IFLNK | 0777, ""},
      {"usr/bin/crictl", S_IFLNK | 0777, ""},
      {"usr/bin/critest", S_IFLNK | 0777, ""},
      {"usr/share/bash-completion/completions/kubectl", S_IFREG | 0644, "# bash completion of kubectl\n"},
      {"usr/share/bash-completion/completions/kubeadm", S_IFREG | 0644, "# bash completion of kubeadm\n"},
      {"usr/share/bash-completion/completions/crictl", S_IFREG | 0644, "# bash completion of crictl\n"},
      {"etc/machine-id", S_IFREG | 0644, ""},
      {"etc/hostname", S_IFREG | 0644, "localhost.local\n"},
      {"etc/hosts", S_IFREG | 0644, "127.0.0.1 localhost localhost.local\n::1 localhost ip6-localhost ip6-loopback\n"},
      {"var/log/wtmp", S_IFREG | 0644, ""},
      {"var/log/lastlog", S_IFREG | 0664, ""},
  };
  for (const auto& w : wants) {
    auto it = t.find(w.path);
    // Fatal, because the lines below dereference the iterator.
    ASSERT_NE(it, t.end()) << w.path;
    // The type bits are compared too, so a link or directory standing where a regular file belongs
    // fails even if its permissions agree.
    EXPECT_EQ(it->second.mode, w.mode) << w.path << std::oct << " mode " << it->second.mode;
    EXPECT_EQ(it->second.uid, 0) << w.path;
    EXPECT_EQ(it->second.gid, 0) << w.path;
    if (!w.data.empty()) {
      EXPECT_EQ(it->second.data, w.data) << w.path;
    }
  }
  // Link targets are compared as stored text; whether the target exists in the tree plays no part.
  EXPECT_EQ(t.at("usr/lib/systemd/system/docker.service").link, "/etc/systemd/system/containerd.service");
  EXPECT_EQ(t.at("usr/bin/crictl").link, "/usr/local/bin/crictl");
  // Empty data in the table means that content is not checked, so files that must be empty need
  // their own lines.
  EXPECT_EQ(t.at("etc/machine-id").data, "");
  EXPECT_EQ(t.at("var/log/lastlog").data, "");

  for (const char* gone :
       {"var/lib/cloud", "var/log/cloud-init.log", "var/log/cloud-init-output.log", "run/cloud-init",
        "etc/cloud/cloud-init.disabled", "lib/netplan/00-base.yaml", "etc/netplan/50-cloud-init.YAML",
        "etc/netplan/sub/nested.Yaml", "etc/netplan/with space.yaml", "etc/netplan/line\nbreak.yaml",
        "run/netplan/90-run.yaml", "etc/ssh/ssh_host_rsa_key", "etc/ssh/SSH_HOST_ed25519_key.pub",
        "root/.ssh/authorized_keys", "var/log/messages.1", "var/log/syslog.2.gz", "var/log/dpkg.log.1",
        "var/log/archive.tgz", "var/log/z", "swap.img", "swapfile", "mnt/resource/swapfile", "root/.bash_history"})
    EXPECT_EQ(t.count(gone), 0u) << gone << " is still there";
  // Names split at blanks or line ends never hit other files; links are not regular files.
  for (const char* kept : {"lib/netplan/README", "etc/netplan/with", "etc/netplan/line", "etc/netplan/space.yaml.bak",
                           "etc/netplan/link.yaml", "etc/ssh/sshd_config", "root/.ssh"})
    EXPECT_EQ(t.count(kept), 1u) << kept << " was removed";
  // These logs are emptied, not deleted. The fatal count check comes first because at() would
  // throw on a missing name.
  for (const char* truncated : {"var/log/syslog.log", "var/log/App.LOG", "var/log/sub/deep.Log"}) {
    ASSERT_EQ(t.count(truncated), 1u) << truncated;
    EXPECT_EQ(t.at(truncated).data, "") << truncated;
  }
  // The name has no .log ending, so the live file keeps its content while messages.1 is removed.
  EXPECT_EQ(t.at("var/log/messages").data, "kept");
  // The seeded links evil.log and evil.1 point at these two files. Truncating or deleting through
  // a link would show here as lost account lines.
  EXPECT_THAT(t.at("etc/passwd").data, HasSubstr("root:x:0:0"));
  EXPECT_THAT(t.at("etc/group").data, HasSubstr("root:x:0:"));
  for (const char* kept : {"var/log/evil.log", "var/log/evil.1", "var/log/pipe.log", "var/log/dir.log/inner"})
    EXPECT_EQ(t.count(kept), 1u) << kept << " was removed";
  EXPECT_TRUE(S_ISFIFO(t.at("var/log/pipe.log").mode));
}

TEST_F(StubSolveTest, AFailingStepFailsTheSolveNamingIt) {
  // An image without systemctl: building the graph succeeds, the solve names the step.
  std::vector<testing::LayerEntry> root;
  // Layer paths carry no leading slash, so the comparison must leave it out as well; with one,
  // nothing would be filtered and the solve would succeed.
  for (auto& e : testing::StubRoot())
    if (e.path != "usr/bin/systemctl") root.push_back(std::move(e));
  auto ref = env_->Push("no-systemctl", {root});
  ASSERT_TRUE(ref) << ref.error().Message();
  auto state = CommonSysTasks(llb::Image(*ref));
  // Marshalling only describes the steps, so it has to succeed even though the program is absent.
  ASSERT_TRUE(state.Marshal());
  auto tree = env_->Solve(state);
  ASSERT_FALSE(tree);
  // This is the first systemctl call of the group, as the call log in the test above shows, so it
  // is the step at which the solve stops.
  EXPECT_THAT(tree.error().Message(), HasSubstr("RUN systemctl enable logredirector.service"));
}

}  // namespace
}  // namespace internal::docker

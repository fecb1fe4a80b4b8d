// The scripts written into every image, run for real in RUN steps of the stub root with
// stand-ins for the guest tools' RPC command, the journal reader and sudo.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/docker/testing/stubimage.h"
#include "internal/docker/texts.h"

namespace internal::docker {
namespace {

namespace llb = platform::buildengine::llb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Dir;
using testing::File;
using testing::StandIn;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Prints the programs of log_redirect.sh's jobs that still run, one per line, as `ps -o args`
// shows them. A program already sent the stop signal is on its way out and left out: on a
// loaded machine it may not run again for a while (busy in the kernel) to end.
constexpr char kJobsLeft[] = R"(for d in /proc/[0-9]*; do
  mapfile -d '' -t argv <"$d/cmdline" 2>/dev/null || continue
  case "${argv[*]}" in "sleep 1000" | "sleep 1" | "tail -n "*) ;; *) continue ;; esac
  pending=0
  while read -r key mask; do
    case $key in SigPnd: | ShdPnd:) pending=$((pending | 0x$mask)) ;; esac
  done <"$d/status"
  ((pending & 0x4000)) || echo "${argv[*]}"
done
)";

class NodeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  std::unique_ptr<testing::StubEngine> env_;
};

TEST_F(NodeScriptTest, LogRedirectSendsChunksThenCompletionAndLeavesNoJobBehind) {
  const std::string long_line(250, 'x');
  auto ref = env_->Push(
      "logs", {testing::StubRoot(),
               {Dir("usr"), Dir("usr/bin"),
                // A send that fails is reported and the rest still goes out.
                StandIn("/usr/bin/corvan-rpctool", "case \"$1\" in *FAIL*) exit 1;; esac"),
                StandIn("/usr/bin/journalctl", "echo 'disk failure on sda'; exec sleep 1000"), Dir("var"),
                Dir("var/log"), File("var/log/cloud-init-output.log", "first\n" + long_line + "\nFAIL here\n  -n \\t %s\nlast\n")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  // cloud-init completes two seconds after the start; afterwards no job of the script may be left.
  auto state = llb::Image(*ref)
                   .Mkdir("/opt", 0755)
                   .Mkfile("/opt/log_redirect.sh", 0755, std::string(texts::kLogRedirectScript))
                   .Mkfile("/opt/jobs-left.sh", 0755, kJobsLeft)
                   .Run(llb::RunOptions{.args = {"bash", "-c",
                                                 "(sleep 2; mkdir -p /run/cloud-init; touch /run/cloud-init/result.json) & "
                                                 "bash /opt/log_redirect.sh 2>/tmp/stderr; echo \"exit $?\" >>/stub/calls; "
                                                 "sleep 0.3; bash /opt/jobs-left.sh >>/stub/calls; mv /stub/calls /stub/first"}})
                   .Root();
  // Stopped half-way, before cloud-init has completed, it takes its jobs with it as well.
  state = state
              .Run(llb::RunOptions{.args = {"bash", "-c",
                                            "rm /run/cloud-init/result.json; bash /opt/log_redirect.sh & pid=$!; "
                                            "sleep 1.5; kill -TERM $pid; wait $pid; echo \"exit $?\" >>/stub/calls; "
                                            "sleep 0.3; bash /opt/jobs-left.sh >>/stub/calls; mv /stub/calls /stub/stopped"}})
              .Root();
  // Without completion it gives up after its time-out: a copy with a time-out of one second and
  // short pauses shows that way in a moment. It starts where a crashed run left lines unsent.
  state = state
              .Run(llb::RunOptions{.args = {"bash", "-c",
                                            "sed -e 's/^TIMEOUT_SECONDS=400$/TIMEOUT_SECONDS=1/' -e 's/sleep [35]/sleep 0.2/' "
                                            "/opt/log_redirect.sh >/tmp/quick.sh && : >/var/log/cloud-init-output.log && "
                                            "echo '[CLOUDINIT] moved aside before a crash' >/run/logredirect/buffer.log.sending && "
                                            "bash /tmp/quick.sh; echo \"exit $?\" >>/stub/calls"}})
              .Root();
  auto tree = env_->Solve(state);
  ASSERT_TRUE(tree) << tree.error().Message();

  std::vector<std::string> stopped;
  for (const auto& line : Lines(tree->at("stub/stopped").data))
    if (!line.starts_with("corvan-rpctool ")) stopped.push_back(line);
  EXPECT_THAT(stopped, ElementsAre("journalctl -b -f -p 3 -o cat -x", "exit 0"));

  auto timed_out = Lines(testing::Calls(*tree));
  ASSERT_GE(timed_out.size(), 2u);
  EXPECT_EQ(timed_out.back(), "exit 0");
  EXPECT_THAT(timed_out, ::testing::Contains(
                             "corvan-rpctool log [LOG_REDIRECT] Timeout of 1 seconds reached; cloud-init did not complete."));
  EXPECT_THAT(timed_out, Not(::testing::Contains(HasSubstr("Cloud-init completed"))));
  // What a stopped run had moved aside goes out after a restart.
  EXPECT_THAT(timed_out, ::testing::Contains("corvan-rpctool log [CLOUDINIT] moved aside before a crash"));

  std::vector<std::string> sent, other;
  for (const auto& line : Lines(tree->at("stub/first").data)) {
    if (line.starts_with("corvan-rpctool "))
      sent.push_back(line.substr(std::string("corvan-rpctool ").size()));
    else
      other.push_back(line);
  }
  EXPECT_THAT(other, ElementsAre("journalctl -b -f -p 3 -o cat -x", "exit 0"));  // nothing left running
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "log [LOG_REDIRECT] Cloud-init completed successfully.");
  sent.pop_back();
  std::vector<std::string> cloud_init;
  for (const auto& s : sent) {
    ASSERT_TRUE(s.starts_with("log ")) << s;
    EXPECT_LE(s.size() - 4, 100u) << s;
    if (s.starts_with("log [JOURNAL] ")) {
      EXPECT_EQ(s, "log [JOURNAL] disk failure on sda");
    } else {
      cloud_init.push_back(s);
    }
  }
  EXPECT_EQ(sent.size(), cloud_init.size() + 1);  // the journal line once
  const std::string prefixed = "[CLOUDINIT] " + long_line;
  EXPECT_THAT(cloud_init, ElementsAre("log [CLOUDINIT] first", "log " + prefixed.substr(0, 100),
                                      "log " + prefixed.substr(100, 100), "log " + prefixed.substr(200),
                                      "log [CLOUDINIT] FAIL here", "log [CLOUDINIT]   -n \\t %s",
                                      "log [CLOUDINIT] last"));
  EXPECT_EQ(tree->at("tmp/stderr").data, "log_redirect: failed to send a log chunk\n");
}

TEST_F(NodeScriptTest, KubeconfigCopyOnlyForANonRootInteractiveBashOnAControlPlaneWithoutConfig) {
  auto home = [](const std::string& name) {
    auto d = Dir("home/" + name);
    d.uid = d.gid = 1000;
    return d;
  };
  auto kube = home("has/.kube");
  auto mine = File("home/has/.kube/config", "mine", 0600);
  mine.uid = mine.gid = 1000;
  auto ref = env_->Push("kubeconfig", {testing::StubRoot(),
                                       {Dir("usr"), Dir("usr/bin"), StandIn("/usr/bin/sudo", "exec \"$@\""), Dir("home"),
                                        home("nocp"), home("nonint"), home("sh"), home("has"), kube, mine}});
  ASSERT_TRUE(ref) << ref.error().Message();

  const std::string source = ". /etc/profile.d/kubernetes_non_root.sh";
  auto login = [&](const llb::State& s, std::vector<std::string> shell, const std::string& user,
                   const std::string& home_dir) {
    shell.push_back(source);
    return s.Run(llb::RunOptions{.args = shell, .env = {{"HOME", home_dir}}, .user = user}).Root();
  };
  llb::State s = llb::Image(*ref).Mkfile("/etc/profile.d/kubernetes_non_root.sh", 0644,
                                        std::string(texts::kKubernetesNonRoot));
  s = login(s, {"bash", "-i", "-c"}, "1000:1000", "/home/nocp");  // not a control-plane node yet
  s = s.Mkdir("/etc/kubernetes", 0755).Mkfile("/etc/kubernetes/admin.conf", 0644, "admin-config");
  s = login(s, {"bash", "-i", "-c"}, "0:0", "/root");
  s = login(s, {"bash", "-c"}, "1000:1000", "/home/nonint");
  s = login(s, {"/bin/busybox", "sh", "-i", "-c"}, "1000:1000", "/home/sh");
  s = login(s, {"bash", "-i", "-c"}, "1000:1000", "/home/has");
  s = login(s, {"bash", "-i", "-c"}, "1000:1000", "/home/dev");
  auto tree = env_->Solve(s);
  ASSERT_TRUE(tree) << tree.error().Message();
  const auto& t = *tree;

  EXPECT_EQ(testing::Calls(t),
            "sudo cp /etc/kubernetes/admin.conf /home/dev/.kube/config\n"
            "sudo chown 1000:1000 /home/dev/.kube/config\n");
  ASSERT_EQ(t.count("home/dev/.kube/config"), 1u);
  EXPECT_EQ(t.at("home/dev/.kube/config").data, "admin-config");
  EXPECT_EQ(t.at("home/dev/.kube/config").uid, 1000);
  EXPECT_EQ(t.at("home/dev/.kube/config").gid, 1000);
  EXPECT_EQ(t.at("home/has/.kube/config").data, "mine");
  for (const char* untouched : {"home/nocp/.kube", "root/.kube", "home/nonint/.kube", "home/sh/.kube"})
    EXPECT_EQ(t.count(untouched), 0u) << untouched;
}

}  // namespace
}  // namespace internal::docker

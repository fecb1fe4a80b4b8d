// Manifest apply, with a recording kubectl in place of the real one, and once with the real
// kubectl against the API stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/clusterclient/cluster_fixture_test.h"
#include "platform/process/process.h"
#include "platform/testing/testing.h"

namespace pkg::clusterclient {
namespace {

using ::platform::testing::ScopedEnv;
using test_support::ClusterTest;
using test_support::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::ErrorText;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records each run's arguments (one per line, then "--") and the mode and content of the file
// after -f, then acts as the next line of "plan" says: ok, fail, deny or kill.
constexpr const char* kStubKubectl = R"sh(#!/bin/sh
d="$KUBECTL_STUB_DIR"
n=$(($(cat "$d/runs" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/runs"
prev=""
for a in "$@"; do
  echo "$a" >> "$d/args"
  if [ "$prev" = "-f" ] && [ -f "$a" ]; then
    stat -c '%a' "$a" >> "$d/modes"
    cat "$a" > "$d/content.$n"
  fi
  prev="$a"
done
echo "--" >> "$d/args"
case "$(sed -n "${n}p" "$d/plan")" in
  fail) echo "error: the manifest was rejected"; exit 1 ;;
  deny) echo 'Error from server: admission webhook "policy" denied the request: no' >&2; exit 1 ;;
  kill) kill -9 $$ ;;
esac
echo "configmap/cm1 created"
)sh";

class ApplyTest : public ClusterTest {
 protected:
  // kubectl sends its token only over TLS.
  test_support::kt::StandinOptions Options() const override { return StandinTest::Options(); }

  void SetUp() override {
    ClusterTest::SetUp();
    stub_ = dir_ / "stub";
    tmp_ = dir_ / "tmp";
    fs::create_directories(stub_);
    fs::create_directories(tmp_);
    std::ofstream(stub_ / "kubectl") << kStubKubectl;
    fs::permissions(stub_ / "kubectl", fs::perms::owner_all);
    path_.emplace("PATH", (stub_.string() + ":" + std::getenv("PATH")).c_str());
    stub_env_.emplace("KUBECTL_STUB_DIR", stub_.string().c_str());
    tmpdir_.emplace("TMPDIR", tmp_.string().c_str());
    keep_.emplace("MKG_KEEP_APPLIED_YAML", nullptr);
  }
  void TearDown() override {
    no_kubeconfig_.reset();
    home_.reset();
    keep_.reset();
    tmpdir_.reset();
    stub_env_.reset();
    path_.reset();
    ClusterTest::TearDown();
  }

  void Plan(const std::string& lines) { std::ofstream(stub_ / "plan") << lines; }

  /// Runs the real kubectl from here on, with its discovery cache under the test's folder and
  /// no kubeconfig of the environment's; false when it is not installed.
  bool RealKubectl() {
    path_.reset();
    if (::platform::testing::RunShell("command -v kubectl").status != 0) return false;
    home_.emplace("HOME", dir_.string().c_str());
    no_kubeconfig_.emplace("KUBECONFIG", nullptr);
    return true;
  }

  /// The argument lists of the runs so far.
  std::vector<std::vector<std::string>> Runs() {
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(stub_ / "args");
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }

  std::vector<std::string> ScratchFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path stub_, tmp_;
  std::optional<ScopedEnv> path_, stub_env_, tmpdir_, keep_, home_, no_kubeconfig_;
};

TEST_F(ApplyTest, ArgumentLists) {
  auto plain = MustConnectFast();
  ASSERT_TRUE(plain);
  auto with_context = Connect("standin");
  ASSERT_TRUE(with_context) << with_context.error().Message();
  ASSERT_TRUE(plain->ApplyFile("/m/cm.yaml"));
  ASSERT_TRUE(plain->ApplyFileRecursively("/m", ""));
  ASSERT_TRUE((*with_context)->ApplyFileRecursively("/m", "team-a"));
  ASSERT_TRUE((*with_context)->ApplyFile("/m/cm.yaml"));
  // Each request kubectl makes may take the apply's 30 s, no more.
  const std::vector<std::vector<std::string>> want = {
      {"apply", "--kubeconfig", kubeconfig_, "--request-timeout", "30s", "-f", "/m/cm.yaml"},
      {"apply", "--kubeconfig", kubeconfig_, "--recursive", "--request-timeout", "30s", "-f", "/m"},
      {"apply", "--kubeconfig", kubeconfig_, "--context", "standin", "--recursive", "--namespace",
       "team-a", "--request-timeout", "30s", "-f", "/m"},
      {"apply", "--kubeconfig", kubeconfig_, "--context", "standin", "--request-timeout", "30s", "-f",
       "/m/cm.yaml"},
  };
  EXPECT_EQ(Runs(), want);
  EXPECT_EQ(hook_.Elapsed(), 0s);
}

TEST_F(ApplyTest, ScratchFilesAreRemovedAfterEveryAttempt) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  Plan("fail\nok\n");
  const std::string yaml = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm1\n";
  ASSERT_TRUE(client->Apply(yaml));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].back(), runs[1].back()) << "a new scratch file per attempt";
  for (const auto& run : runs) {
    EXPECT_TRUE(fs::path(run.back()).filename().string().starts_with("kubeapply-")) << run.back();
    EXPECT_EQ(fs::path(run.back()).parent_path(), tmp_);
  }
  EXPECT_EQ(ReadFile(stub_ / "modes"), "600\n600\n");
  EXPECT_EQ(ReadFile(stub_ / "content.1"), yaml);
  EXPECT_EQ(ReadFile(stub_ / "content.2"), yaml);
  EXPECT_TRUE(ScratchFiles().empty());
  EXPECT_EQ(hook_.Elapsed(), 5s);
  EXPECT_NE(Logged().find("kubectl apply failed, output: error: the manifest was rejected\n: "
                          "exit status 1, retrying"),
            std::string::npos);
}

TEST_F(ApplyTest, FailuresAreRetriedForThirtySecondsUnlessDenied) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string plan;
    std::string want;
    size_t runs;
    Duration waited;
  };
  const Case cases[] = {
      {"rejected", "fail\nfail\nfail\nfail\nfail\nfail\nfail\n",
       "kubectl apply failed, output: error: the manifest was rejected\n: exit status 1", 6, 30s},
      {"denied", "fail\ndeny\nok\n",
       "kubectl apply failed, output: Error from server: admission webhook \"policy\" denied the "
       "request: no\n: exit status 1",
       2, 5s},
      {"killed", "kill\nkill\nkill\nkill\nkill\nkill\n",
       "kubectl apply failed, output: : signal: killed", 6, 30s},
  };
  for (const auto& c : cases) {
    fs::remove(stub_ / "runs");
    fs::remove(stub_ / "args");
    Plan(c.plan);
    hook_ = {};
    auto st = client->Apply("kind: ConfigMap\n");
    EXPECT_EQ(ErrorText(st), c.want) << c.name;
    EXPECT_EQ(Runs().size(), c.runs) << c.name;
    EXPECT_EQ(hook_.Elapsed(), c.waited) << c.name;
    EXPECT_TRUE(ScratchFiles().empty()) << c.name;
  }
}

TEST_F(ApplyTest, WithoutKubectlTheLastStartFailureIsReturned) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  ScopedEnv empty_path("PATH", (dir_ / "nothing").string().c_str());
  auto st = client->ApplyFile("/m/cm.yaml");
  EXPECT_EQ(
      ErrorText(st),
      "kubectl apply failed, output: : exec: \"kubectl\": executable file not found in $PATH");
  EXPECT_EQ(hook_.Elapsed(), 30s);
  // Apply's scratch files go even when kubectl never ran.
  hook_ = {};
  EXPECT_FALSE(client->Apply("kind: ConfigMap\n"));
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(ApplyTest, KeptScratchFilesAreLogged) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  ScopedEnv keep("MKG_KEEP_APPLIED_YAML", "1");
  Plan("fail\nfail\nok\n");
  ASSERT_TRUE(client->Apply("kind: ConfigMap\n"));
  auto files = ScratchFiles();
  ASSERT_EQ(files.size(), 3u);
  std::string logged = Logged();
  for (const auto& f : files) {
    EXPECT_NE(logged.find("Applied yaml saved at " + f + "\n"), std::string::npos) << logged;
    EXPECT_EQ(ReadFile(f), "kind: ConfigMap\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ApplyTest, UnusableTemporaryDirectory) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // A directory that does not exist, then a file where the directory should be.
  const fs::path tmps[] = {dir_ / "missing", stub_ / "kubectl"};
  const char* errno_text[] = {"no such file or directory", "not a directory"};
  for (const fs::path& tmp : tmps) {
    ScopedEnv bad_tmp("TMPDIR", tmp.string().c_str());
    hook_ = {};
    auto st = client->Apply("kind: ConfigMap\n");
    std::string text = ErrorText(st);
    EXPECT_TRUE(
        text.starts_with("unable to create temp file: open " + tmp.string() + "/kubeapply-"))
        << text;
    EXPECT_TRUE(text.ends_with(std::string(": ") + errno_text[&tmp - &tmps[0]])) << text;
    EXPECT_TRUE(Runs().empty());
  }
}

// The processes of process group `pgid` that have not ended (zombies aside).
std::vector<int> LiveMembersOfGroup(int pgid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ApplyTest, AHangingServerEndsTheApplyWithinItsBudget) {
  if (!RealKubectl()) GTEST_SKIP() << "kubectl is not installed";
  auto real = ::platform::process::LookPath("kubectl");
  ASSERT_TRUE(real);
  // kubectl, with a child of its own that would outlive it: both must end with the attempt.
  std::ofstream(stub_ / "kubectl") << "#!/bin/sh\necho $$ >> \"$KUBECTL_STUB_DIR/pids\"\n"
                                   << "sleep 300 </dev/null >/dev/null 2>&1 &\nexec " << *real << " \"$@\"\n";
  path_.emplace("PATH", (stub_.string() + ":" + std::getenv("PATH")).c_str());
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // The server takes every request and never answers.
  standin_->AddFailure({.path_prefix = "/", .times = 1000, .hang = true});
  const auto start = std::chrono::steady_clock::now();
  auto st = client->Apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm1\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 35s);
  const std::string text = ErrorText(st);
  EXPECT_TRUE(text.starts_with("kubectl apply failed, output: ")) << text;
  EXPECT_NE(text.find(": run \"kubectl\": timed out after "), std::string::npos) << text;
  // One kubectl ran: the budget was spent by the time the poll tried again.
  std::ifstream pids(stub_ / "pids");
  std::vector<int> groups;
  for (int pid; pids >> pid;) groups.push_back(pid);
  ASSERT_EQ(groups.size(), 1u);
  std::vector<int> left = LiveMembersOfGroup(groups[0]);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = LiveMembersOfGroup(groups[0]);
  }
  EXPECT_TRUE(left.empty()) << "process group " << groups[0] << " still has " << left.size() << " processes";
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(ApplyTest, RealKubectlRejectionIsRetriedThenReported) {
  if (!RealKubectl()) GTEST_SKIP() << "kubectl is not installed";
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  auto st = client->Apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm1\ndata:\n- k\n- v\n");
  const std::string text = ErrorText(st);
  EXPECT_TRUE(text.starts_with("kubectl apply failed, output: ")) << text;
  EXPECT_NE(text.find("ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal array "
                      "into Go struct field ConfigMap.data of type map[string]string"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(": exit status 1")) << text;
  EXPECT_EQ(hook_.Elapsed(), 30s);
  int creates = 0;
  for (const auto& r : standin_->Requests()) creates += r.method == "POST" && r.code == 400;
  EXPECT_EQ(creates, 6);
  EXPECT_FALSE(standin_->Object("v1", "ConfigMap", "default", "cm1"));
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(ApplyTest, RealKubectlCreatesAndUpdatesTheObject) {
  if (!RealKubectl()) GTEST_SKIP() << "kubectl is not installed";
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  const std::string cluster =
      "apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n  name: c1\n  namespace: "
      "default\nspec:\n  topology:\n    classRef:\n      name: builtin-generic\n";
  ASSERT_TRUE(client->Apply(cluster)) << Logged();
  auto stored = standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("spec").at("topology").at("classRef").at("name"), "builtin-generic");

  fs::create_directories(dir_ / "manifests" / "more");
  std::ofstream(dir_ / "manifests" / "more" / "cm.yaml")
      << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm1\ndata:\n  k: v\n";
  ASSERT_TRUE(client->ApplyFileRecursively((dir_ / "manifests").string(), "team-a")) << Logged();
  std::ofstream(dir_ / "manifests" / "more" / "cm.yaml")
      << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm1\ndata:\n  k: w\n";
  ASSERT_TRUE(client->ApplyFileRecursively((dir_ / "manifests").string(), "team-a")) << Logged();
  auto cm = standin_->Object("v1", "ConfigMap", "team-a", "cm1");
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->at("data").at("k"), "w");
  EXPECT_TRUE(ScratchFiles().empty());
}

}  // namespace
}  // namespace pkg::clusterclient

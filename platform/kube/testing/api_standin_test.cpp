#include "platform/kube/testing/api_standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/kube/client_config.h"
#include "platform/kube/rest_client.h"
#include "platform/testing/testing.h"

namespace platform::kube::testing {
namespace {

using ::platform::testing::RunShell;

namespace fs = std::filesystem;
using json = nlohmann::json;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "standin-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};


json Release(const std::string& name) {
  return {{"apiVersion", "run.example.test/v1alpha3"},
          {"kind", "KubernetesRelease"},
          {"metadata", {{"name", name}, {"labels", {{"track", "stable"}}}}},
          {"spec", {{"version", name}}}};
}

TEST(ApiStandin, KubectlSpeaksTheSameProtocol) {
  if (RunShell("command -v kubectl").status != 0) GTEST_SKIP() << "kubectl is not installed";
  TempDir dir;
  auto s = ApiStandin::Start({.tokens = {"kubectl-token"}});
  ASSERT_TRUE(s) << s.error().Message();
  ApiStandin& standin = **s;
  ASSERT_TRUE(standin.AddObject(Release("v1.30.1")));
  ASSERT_TRUE(standin.AddObject(Release("v1.31.0")));
  ASSERT_TRUE(standin.WriteKubeconfig(dir.Path("kubeconfig"), StandinAuth::kToken));
  std::string kubectl = fmt::format("HOME={} KUBECONFIG={} kubectl --request-timeout=20s ",
                                    dir.Path(""), dir.Path("kubeconfig"));

  auto [list, rc] = RunShell(kubectl + "get kubernetesreleases -l track=stable -o json");
  ASSERT_EQ(rc, 0) << list;
  json doc = json::parse(list, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << list;
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][1]["spec"]["version"], "v1.31.0");

  auto [one, rc1] = RunShell(kubectl + "get kubernetesrelease v1.30.1 -o jsonpath='{.spec.version}'");
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(one, "v1.30.1");

  // The stand-in serves no OpenAPI documents, so client-side validation is off.
  std::ofstream(dir.Path("cm.json"))
      << R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm1","namespace":"apps"},"data":{"k":"v"}})";
  auto [created, rc2] = RunShell(kubectl + "create --validate=false -f " + dir.Path("cm.json"));
  EXPECT_EQ(rc2, 0) << created;
  auto cm = standin.Object("v1", "ConfigMap", "apps", "cm1");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["k"], "v");
  auto [patched, rc3] =
      RunShell(kubectl + "-n apps patch configmap cm1 --type merge -p '{\"data\":{\"k\":\"w\"}}'");
  EXPECT_EQ(rc3, 0) << patched;
  EXPECT_EQ((*standin.Object("v1", "ConfigMap", "apps", "cm1"))["data"]["k"], "w");

  auto [missing, rc4] = RunShell(kubectl + "get kubernetesrelease v9");
  EXPECT_NE(rc4, 0);
  EXPECT_NE(missing.find("kubernetesreleases.run.example.test \"v9\" not found"), std::string::npos)
      << missing;

  auto [deleted, rc5] = RunShell(kubectl + "-n apps delete configmap cm1");
  EXPECT_EQ(rc5, 0) << deleted;
  EXPECT_FALSE(standin.Object("v1", "ConfigMap", "apps", "cm1"));
}

TEST(KubeStandinProgram, ServesLoadedObjectsUntilTerminated) {
  TempDir dir;
  fs::create_directories(dir.Path("objects"));
  std::ofstream(dir.Path("objects/releases.json")) << json{
      {"apiVersion", "v1"},
      {"kind", "List"},
      {"items", {Release("v1.29.0"), Release("v1.30.1")}}}.dump();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string bin = std::string(OZV_BINARY_DIR) + "/bin/kube-standin";
    ::execl(bin.c_str(), bin.c_str(), "--token", "t0k", "--load", dir.Path("objects").c_str(),
            "--kubeconfig", dir.Path("kubeconfig").c_str(), "--namespace", "apps", "--port-file",
            dir.Path("port").c_str(), nullptr);
    ::_exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  for (int i = 0; i < 1200 && !fs::exists(dir.Path("port")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(dir.Path("port")));

  auto cc = ClientConfig::Load({.explicit_path = dir.Path("kubeconfig")});
  ASSERT_TRUE(cc) << cc.error().Message();
  EXPECT_EQ(*cc->Namespace(), "apps");
  auto rc = cc->ToRestConfig();
  ASSERT_TRUE(rc) << rc.error().Message();
  auto client = RestClient::New(*rc);
  ASSERT_TRUE(client);
  auto list = (*client)->List({{"run.example.test", "v1alpha3", "kubernetesreleases"}, "", "", ""});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ((*list)["items"].size(), 2u);

  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace platform::kube::testing

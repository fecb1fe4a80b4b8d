// Every way a kubeconfig user can authenticate, end to end: a kubeconfig file on disk, NewClient
// and the two reads of the release commands against the API stand-in, and kubectl reading the
// same file. Refused credentials and a server certificate of another authority fail with clear
// errors that name no secret.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "pkg/clusterclient/client.h"
#include "pkg/clusterclient/standin_fixture_test.h"
#include "platform/kube/testing/pki.h"
#include "platform/testing/testing.h"

namespace pkg::clusterclient::auth_paths_test {
namespace {

using ::platform::testing::RunShell;

using test_support::kToken;
using test_support::StandinTest;
namespace kube = ::platform::kube;
namespace kt = ::platform::kube::testing;
namespace kr = ::apis::kubernetes::v1alpha1;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFileToken = "f1le-t0ken-value";
constexpr const char* kPluginToken = "plug1n-t0ken-value";
constexpr const char* kPassword = "b4sic-passw0rd";

const std::vector<std::string> kReleaseNames = {"v1.27.11---mkr.1-fips.1",
                                                "v1.28.8---mkr.2-fips.1"};


int PluginRuns(const fs::path& count_file) {
  std::ifstream in(count_file);
  int n = 0;
  in >> n;
  return n;
}

class AuthPathsTest : public StandinTest {
 protected:
  kt::StandinOptions Options() const override {
    kt::StandinOptions options;
    options.tokens = {kToken, kFileToken, kPluginToken};
    options.client_cert_auth = true;
    options.basic_users = {{"admin", kPassword}};
    return options;
  }

  std::string Write(const std::string& name, const std::string& text,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(kt::WriteFile(p.string(), text));
    fs::permissions(p, mode);
    return p.string();
  }

  /// An exec plug-in that counts its runs in `<name>.runs` and prints `status` as an
  /// ExecCredential of `version`.
  kube::ExecConfig Plugin(const std::string& name, const std::string& version, const json& status) {
    json cred = {{"apiVersion", version}, {"kind", "ExecCredential"}, {"status", status}};
    std::string script = fmt::format(
        "#!/bin/sh\nn=$(cat \"{0}\" 2>/dev/null || echo 0); echo $((n+1)) > \"{0}\"\n"
        "cat <<'EOF'\n{1}\nEOF\n",
        (dir_ / (name + ".runs")).string(), cred.dump());
    kube::ExecConfig e;
    e.command = Write(name, script, fs::perms::owner_all);
    e.api_version = version;
    e.interactive_mode = "Never";
    return e;
  }

  struct Case {
    std::string name;
    std::function<void(kube::AuthInfo&, kube::Cluster&)> edit;
    std::string want_user;  // empty: refused
    std::string want_error_part = {};
    std::string plugin = {};  // the plug-in's name, when the user runs one
    std::string kubeconfig = {};
  };

  void SetUp() override {
    StandinTest::SetUp();
    if (HasFatalFailure()) return;
    const kt::KeyPair& cert = standin_->client_cert();
    const std::string cert_file = Write("client.crt", cert.cert_pem);
    const std::string key_file = Write("client.key", cert.key_pem);
    const std::string token_file = Write("token", std::string(kFileToken) + "\n");
    const std::string bad_token_file = Write("bad-token", "not-a-known-token\n");
    auto other_pki = kt::TestPki::Create("someone-else");
    ASSERT_TRUE(other_pki);
    auto stranger = other_pki->IssueClient("stranger");
    ASSERT_TRUE(stranger);
    // A line from the middle of each private key: no part of one may leak.
    auto key_line = [](const std::string& pem) {
      size_t a = pem.find('\n') + 1;
      return pem.substr(a, pem.find('\n', a) - a);
    };
    secrets_ = {kToken,
                kFileToken,
                kPluginToken,
                kPassword,
                key_line(cert.key_pem),
                key_line(stranger->key_pem)};

    // "https://admin:<password>@127.0.0.1:port"
    auto url_with_password = [&](const std::string& password) {
      return "https://admin:" + password + "@" + standin_->url().substr(std::string("https://").size());
    };
    const std::string v1 = "client.authentication.k8s.io/v1";
    const std::string v1beta1 = "client.authentication.k8s.io/v1beta1";
    cases_ = {
        {"bearer token", [](kube::AuthInfo& u, kube::Cluster&) { u.token = kToken; }, "token"},
        {"token file", [&](kube::AuthInfo& u, kube::Cluster&) { u.token_file = token_file; },
         "token"},
        {"client certificate and key files",
         [&](kube::AuthInfo& u, kube::Cluster&) {
           u.client_certificate = cert_file;
           u.client_key = key_file;
         },
         "standin-user"},
        {"client certificate and key data",
         [&](kube::AuthInfo& u, kube::Cluster&) {
           u.client_certificate_data = cert.cert_pem;
           u.client_key_data = cert.key_pem;
         },
         "standin-user"},
        {"basic authentication",
         [](kube::AuthInfo& u, kube::Cluster&) {
           u.username = "admin";
           u.password = kPassword;
         },
         "admin"},
        {"basic authentication in the server URL",
         [&](kube::AuthInfo&, kube::Cluster& c) { c.server = url_with_password(kPassword); },
         "admin"},
        {"exec plug-in v1beta1 token",
         [&](kube::AuthInfo& u, kube::Cluster&) {
           u.exec = Plugin("token-v1beta1", v1beta1, {{"token", kPluginToken}});
         },
         "token", "", "token-v1beta1"},
        {"exec plug-in v1 client certificate",
         [&](kube::AuthInfo& u, kube::Cluster&) {
           u.exec = Plugin("cert-v1", v1,
                           {{"clientCertificateData", cert.cert_pem},
                            {"clientKeyData", cert.key_pem},
                            {"expirationTimestamp", "2200-01-01T00:00:00Z"}});
         },
         "standin-user", "", "cert-v1"},

        {"no credentials", nullptr, "", "Failed to invoke API on cluster : Unauthorized"},
        {"revoked token",
         [](kube::AuthInfo& u, kube::Cluster&) { u.token = std::string(kToken) + "-revoked"; }, "",
         "Failed to invoke API on cluster : Unauthorized"},
        {"token file with an unknown token",
         [&](kube::AuthInfo& u, kube::Cluster&) { u.token_file = bad_token_file; }, "",
         "Failed to invoke API on cluster : Unauthorized"},
        {"wrong password",
         [](kube::AuthInfo& u, kube::Cluster&) {
           u.username = "admin";
           u.password = std::string(kPassword) + "-old";
         },
         "", "Failed to invoke API on cluster : Unauthorized"},
        {"exec plug-in whose token is refused",
         [&](kube::AuthInfo& u, kube::Cluster&) {
           u.exec = Plugin("refused-v1", v1, {{"token", std::string(kPluginToken) + "-stale"}});
         },
         "", "Failed to invoke API on cluster : Unauthorized"},
        {"client certificate of another authority",
         [&](kube::AuthInfo& u, kube::Cluster&) {
           u.client_certificate_data = stranger->cert_pem;
           u.client_key_data = stranger->key_pem;
         },
         "", "Failed to invoke API on cluster : Get \"" + standin_->url() + "/version\": "},
        {"server certificate of another authority",
         [&](kube::AuthInfo& u, kube::Cluster& c) {
           u.token = kToken;
           c.certificate_authority_data = other_pki->ca().cert_pem;
         },
         "", "Failed to invoke API on cluster : Get \"" + standin_->url() + "/version\": "},
        {"server URL with a password, server certificate of another authority",
         [&](kube::AuthInfo&, kube::Cluster& c) {
           c.server = url_with_password(kPassword);
           c.certificate_authority_data = other_pki->ca().cert_pem;
         },
         "", "Failed to invoke API on cluster : Get \"https://admin:***@127.0.0.1:"},
    };
    for (size_t i = 0; i < cases_.size(); ++i) {
      Case& c = cases_[i];
      kube::Config config = standin_->Kubeconfig(kt::StandinAuth::kNone);
      if (c.edit) c.edit(config.users["standin-user"], config.clusters["standin"]);
      c.kubeconfig = Write("kubeconfig-" + std::to_string(i), kube::WriteKubeconfig(config));
      c.edit = nullptr;  // it refers to this function's locals
    }
  }

  std::vector<Case> cases_;
  std::vector<std::string> secrets_;
};

TEST_F(AuthPathsTest, EveryUserKindAgainstTheStandin) {
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.name);
    const bool ok = !c.want_user.empty();
    // The first two version requests fail: construction retries with the same credential.
    if (ok) standin_->AddFailure({"GET", "/version", 2, 500, "InternalError", "starting up"});
    standin_->ClearRequests();
    Logged();

    auto client = Connect("", c.kubeconfig);
    if (!ok) {
      ASSERT_FALSE(client);
      const std::string text = client.error().Message();
      EXPECT_TRUE(text.starts_with("unable to get client: " + c.want_error_part)) << text;
      const std::string logged = Logged();
      EXPECT_NE(logged.find(", retrying\n"), std::string::npos) << logged;
      for (const auto& s : secrets_) {
        EXPECT_EQ(text.find(s), std::string::npos) << text;
        EXPECT_EQ(logged.find(s), std::string::npos) << logged;
      }
      for (const auto& r : standin_->Requests()) EXPECT_EQ(r.user, "") << r.path;
      continue;
    }
    ASSERT_TRUE(client) << client.error().Message();
    kr::KubernetesReleaseList list;
    ASSERT_TRUE((*client)->ListResources(&list, {}));
    std::vector<std::string> names;
    for (const auto& item : list.items.value_or(std::vector<kr::KubernetesRelease>{}))
      names.push_back(item.GetName());
    EXPECT_EQ(names, kReleaseNames);
    kr::KubernetesRelease one;
    ASSERT_TRUE((*client)->GetResource(&one, kReleaseNames[1], "", nullptr, std::nullopt));
    EXPECT_EQ(one.spec.version, "v1.28.8+mkr.2-fips.1");
    // A second client of the same file in this process: a plug-in still ran only once.
    ASSERT_TRUE(Connect("", c.kubeconfig));
    if (!c.plugin.empty()) {
      EXPECT_EQ(PluginRuns(dir_ / (c.plugin + ".runs")), 1);
    }
    auto log = standin_->Requests();
    EXPECT_EQ(log.size(), 7u);  // 3 + 1 versions, one discovery, list and get
    for (const auto& r : log) EXPECT_EQ(r.user, c.want_user) << r.path;
  }
}

TEST_F(AuthPathsTest, KubectlReadsTheSameKubeconfigs) {
  if (RunShell("command -v kubectl").status != 0) GTEST_SKIP() << "kubectl is not installed";
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.name);
    // kubectl asks on the terminal for a user that the kubeconfig does not name, even when the
    // server URL carries one.
    if (c.name == "basic authentication in the server URL") continue;
    standin_->ClearRequests();
    auto [out, rc] = RunShell(
        fmt::format("env -u KUBECONFIG HOME={} kubectl --kubeconfig={} --request-timeout=20s get "
                    "kubernetesreleases -o name",
                    dir_.string(), c.kubeconfig));
    if (c.want_user.empty()) {
      EXPECT_NE(rc, 0) << out;
      continue;
    }
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "kubernetesrelease.kubernetes.corvan.com/" + kReleaseNames[0] +
                       "\nkubernetesrelease.kubernetes.corvan.com/" + kReleaseNames[1] + "\n");
    auto log = standin_->Requests();
    EXPECT_FALSE(log.empty());
    for (const auto& r : log) EXPECT_EQ(r.user, c.want_user) << r.path;
  }
}

}  // namespace
}  // namespace pkg::clusterclient::auth_paths_test

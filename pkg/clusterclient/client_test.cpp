#include "pkg/clusterclient/client.h"

#include <gtest/gtest.h>

#include "apis/kubernetes/v1alpha1/types.gen.h"

#include <chrono>
#include <cstdlib>

#include "pkg/clusterclient/scheme.h"
#include "pkg/clusterclient/standin_fixture_test.h"
#include "platform/kube/testing/pki.h"
#include "platform/testing/loopback.h"
#include "platform/testing/testing.h"

namespace pkg::clusterclient {
namespace {

using ::platform::testing::ScopedEnv;

using test_support::kToken;
using test_support::StandinTest;
namespace kube = ::platform::kube;
namespace kt = ::platform::kube::testing;
namespace kr = ::apis::kubernetes::v1alpha1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NewClientTest : public StandinTest {
 protected:
  /// Writes a kubeconfig made from the stand-in's and changed by `edit`.
  std::string WriteConfig(const std::string& name, const std::function<void(kube::Config&)>& edit) {
    // Starting from a kubeconfig that works means that a failure in a test comes from its edit
    // alone. Edits find the cluster under the key "standin" and the user under "standin-user".
    kube::Config c = standin_->Kubeconfig(kt::StandinAuth::kToken);
    edit(c);
    std::string path = (dir_ / name).string();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this method
    // has to return the path.
    EXPECT_TRUE(kt::WriteFile(path, kube::WriteKubeconfig(c)));
    return path;
  }
};


// The cast is to a reference, so a client of another type throws std::bad_cast and fails the test
// instead of giving a null pointer to read through.
ClusterClient& Record(Client& c) { return dynamic_cast<ClusterClient&>(c); }

// Zero is the one value that means "not set". Each duration is replaced on its own, so a zero
// operation time-out takes 1800 s while the interval and time-out beside it stay as given.
TEST_F(NewClientTest, ZeroDurationsTakeTheDefaultsOthersStay) {
  struct Case {
    Duration interval, timeout, operation;
    Duration want_interval, want_timeout, want_operation;
  };
  // The negative row must come back unchanged and still give a client, and the 1 ns row shows that
  // a tiny interval is neither rounded nor raised to a minimum.
  const Case cases[] = {
      {0s, 0s, 0s, 10s, 300s, 1800s},
      {-1s, -2s, -3s, -1s, -2s, -3s},
      {2s, 5s, 0s, 2s, 5s, 1800s},
      {1ns, 7s, 9s, 1ns, 7s, 9s},
  };
  for (const auto& c : cases) {
    auto client = NewClient(kubeconfig_, "", poller_, nullptr, nullptr, nullptr, c.interval,
                            c.timeout, c.operation, nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    auto& r = Record(**client);
    EXPECT_EQ(r.get_client_interval(), c.want_interval);
    EXPECT_EQ(r.get_client_timeout(), c.want_timeout);
    EXPECT_EQ(r.operation_timeout(), c.want_operation);
  }
}

TEST_F(NewClientTest, KubeconfigPathAndLoadingRules) {
  const std::string home = (dir_ / "home").string();
  fs::create_directories(dir_ / "home" / ".kube");
  // A copy of the working file, so that each candidate location holds a usable configuration and
  // only the reported path tells which one was chosen.
  fs::copy_file(kubeconfig_, dir_ / "home" / ".kube" / "config");
  const std::string second = (dir_ / "second").string();
  fs::copy_file(kubeconfig_, second);
  const std::string missing1 = (dir_ / "missing1").string();
  const std::string missing2 = (dir_ / "missing2").string();
  // KUBECONFIG is a list of paths separated by colons.
  const std::string two_missing = missing1 + ":" + missing2;
  const std::string first_missing = missing1 + ":" + second;

  struct Case {
    const char* name;
    std::string path;
    // Null stands for no KUBECONFIG. The other rows point into the strings built above, which must
    // therefore outlive the table.
    const char* kubeconfig_env;
    std::string want_file;  // empty: an error is wanted
    bool want_rules;
    std::string want_error;
  };
  const Case cases[] = {
      {"no path, no KUBECONFIG: the home directory's file", "", nullptr, home + "/.kube/config",
       true, ""},
      {"KUBECONFIG whose first file is missing: the second", "", first_missing.c_str(), second,
       true, ""},
      {"KUBECONFIG without an existing file: loading the first fails", "", two_missing.c_str(), "",
       true, "unable to read kube config: open " + missing1 + ": no such file or directory"},
      {"an explicit path wins and keeps no loading rules", kubeconfig_, two_missing.c_str(),
       kubeconfig_, false, ""},
  };
  // HOME stays the same for all rows, so a row that expects another file also shows that the home
  // directory's file did not win.
  ScopedEnv home_env("HOME", home.c_str());
  for (const auto& c : cases) {
    // Declared inside the loop so that the setting lives for one row only.
    ScopedEnv env("KUBECONFIG", c.kubeconfig_env);
    auto client = NewClient(c.path, "", poller_, nullptr, nullptr, nullptr, 2s, 5s, 0s, nullptr);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
    auto& r = Record(**client);
    EXPECT_EQ(r.GetKubeConfigPath(), c.want_file) << c.name;
    EXPECT_EQ((*client)->GetCurrentKubeconfigFile(), c.want_file) << c.name;
    // The loading rules are kept when the path was found by searching, and the optional is empty
    // when the caller named the file.
    EXPECT_EQ(r.config_loading_rules().has_value(), c.want_rules) << c.name;
  }
}

TEST_F(NewClientTest, ContextChoice) {
  std::string path = WriteConfig("two-contexts", [](kube::Config& c) {
    // Same cluster and user as the context already in the file, so both contexts connect and the
    // namespace is what tells them apart.
    c.contexts["other"] = kube::Context{"standin", "standin-user", "ns2", ""};
  });
  {
    auto client = Connect("", path);
    ASSERT_TRUE(client) << client.error().Message();
    // The client records the context as it was asked for: an empty request stays empty, although
    // the namespace shows that the file's current context is in use.
    EXPECT_EQ(Record(**client).current_context(), "");
    EXPECT_EQ((*client)->GetCurrentNamespace().value_or("?"), "default");
  }
  {
    auto client = Connect("other", path);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(Record(**client).current_context(), "other");
    EXPECT_EQ((*client)->GetCurrentNamespace().value_or("?"), "ns2");
    // The file is read, never written.
    EXPECT_EQ((*client)->GetCurrentKubeContext().value_or("?"), "standin");
  }
  // A context the file lacks is retried like any failing step until the time-out.
  auto client = Connect("nope", path);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "unable to get client: Unable to set up rest config due to : invalid configuration: "
            "context was not found for specified context: nope");
  // Attempts run at 0 s, 2 s and 4 s. The next would come at 6 s, so the wait is cut at the 5 s
  // time-out, which gives three log lines and 5 s on the test clock.
  EXPECT_EQ(clock_.Elapsed(), 5s);
  EXPECT_EQ(Logged(),
            "Unable to set up rest config due to : invalid configuration: context was not "
            "found for specified context: nope, retrying\n"
            "Unable to set up rest config due to : invalid configuration: context was not "
            "found for specified context: nope, retrying\n"
            "Unable to set up rest config due to : invalid configuration: context was not "
            "found for specified context: nope, retrying\n");
}

TEST_F(NewClientTest, ServerAnsweringOnTheThirdAttempt) {
  // The third value is how many matching requests fail: two do, and the third gets the normal
  // answer.
  standin_->AddFailure({"GET", "/version", 2, 500, "InternalError", "etcdserver: leader changed"});
  auto client = Connect();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(Logged(),
            "Failed to invoke API on cluster : etcdserver: leader changed, retrying\n"
            "Failed to invoke API on cluster : etcdserver: leader changed, retrying\n");
  // Two failures cost two waits of 2 s each, with no wait after the attempt that succeeds.
  EXPECT_EQ(clock_.Elapsed(), 4s);
}

TEST_F(NewClientTest, DeniedRequestIsNotRetried) {
  // The failure is planned for 100 requests, so a retry would meet it again and show up as a
  // further request line below.
  standin_->AddFailure({"GET", "/version", 100, 400, "BadRequest",
                        "admission webhook \"guard\" Denied The Request: no"});
  auto client = Connect();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "unable to get client: Failed to invoke API on cluster : admission webhook \"guard\" "
            "Denied The Request: no");
  // One request and an empty log together prove that the error ended the poll at once: a retried
  // step leaves a line ending in ", retrying".
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"GET /version"});
  EXPECT_EQ(Logged(), "");
}

TEST_F(NewClientTest, RateLimitRegistryAndTimeOutReachTheFactories) {
  // Keeps what construction passes to the factory, then hands over to the real one so that the
  // remaining steps have a working client.
  struct Recording final : CrtClientFactory {
    errors::Result<std::shared_ptr<CrtClient>> NewClient(const kube::RestConfig& config,
                                                         const ClientOptions& options) override {
      // A copy, so that the values can be checked after NewClient has returned.
      seen = config;
      scheme = options.scheme;
      return NewCrtClient(config, options);
    }
    kube::RestConfig seen;
    const runtime::Scheme* scheme = nullptr;
  };
  auto factory = std::make_shared<Recording>();
  auto client = NewClient(kubeconfig_, "", poller_, factory, nullptr, nullptr, 2s, 5s, 0s, nullptr);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(factory->seen.qps, 200);
  EXPECT_EQ(factory->seen.burst, 200);
  // No request time-out of its own: each request of the operations ends by the REST client's
  // default per request, or inside a poll by the poll's end, never by the long operation time-out.
  EXPECT_EQ(factory->seen.timeout, 0ms);
  // Compares addresses: the factory must get the shared registry itself, not an equal copy.
  EXPECT_EQ(factory->scheme, &GetScheme());
  EXPECT_EQ((*client)->GetClientSet().get() != nullptr, true);
}

// Each factory fails at its own step, and the text in front of the cause names that step. This
// shows that the error of a factory is wrapped and not swallowed.
TEST_F(NewClientTest, FailingFactories) {
  struct FailCrt final : CrtClientFactory {
    errors::Result<std::shared_ptr<CrtClient>> NewClient(const kube::RestConfig&,
                                                         const ClientOptions&) override {
      return errors::Fail(errors::New("no controller"));
    }
  };
  struct FailDiscovery final : DiscoveryClientFactory {
    errors::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(
        const kube::RestConfig&) override {
      return errors::Fail(errors::New("no discovery"));
    }
  };
  struct FailDynamic final : DynamicClientFactory {
    errors::Result<std::shared_ptr<DynamicClient>> NewDynamicClientForConfig(
        const kube::RestConfig&) override {
      return errors::Fail(errors::New("no dynamic"));
    }
  };
  struct Case {
    std::shared_ptr<CrtClientFactory> crt;
    std::shared_ptr<DiscoveryClientFactory> discovery;
    std::shared_ptr<DynamicClientFactory> dynamic;
    std::string want;
  };
  // One factory fails per row and the others are null, which leaves those steps to the defaults.
  // The discovery and dynamic rows therefore also need the steps before them to succeed.
  const Case cases[] = {
      {std::make_shared<FailCrt>(), nullptr, nullptr,
       "unable to get client: Error getting controller client due to : no controller"},
      {nullptr, std::make_shared<FailDiscovery>(), nullptr,
       "unable to get client: Error getting discovery client due to : no discovery"},
      {nullptr, nullptr, std::make_shared<FailDynamic>(),
       "unable to get client: Error getting dynamic client due to : no dynamic"},
  };
  for (const auto& c : cases) {
    auto client =
        NewClient(kubeconfig_, "", poller_, c.crt, c.discovery, c.dynamic, 2s, 5s, 0s, nullptr);
    ASSERT_FALSE(client) << c.want;
    EXPECT_EQ(client.error().Message(), c.want);
  }
}

/// A port on 127.0.0.1 that takes connections into its backlog and never answers.
class SilentPort {
 public:
  // Closing the socket gives up the port, so the object has to outlive the client call that is
  // meant to hang on it.
  ~SilentPort() { ::close(socket_.fd); }
  int port() const { return socket_.port; }

 private:
  ::platform::testing::LoopbackSocket socket_ = ::platform::testing::BindLoopback();
};

// Every row breaks one thing, then checks how the error begins, a part it must contain, a bound on
// real time, and that neither the token nor the password appears in the error or the log.
TEST_F(NewClientTest, BadInputGivesClearErrorsWithoutSecrets) {
  constexpr const char* kPassword = "hunter2-password";
  auto other_ca = kt::TestPki::Create("other-ca");
  ASSERT_TRUE(other_ca);
  // A port that nothing listens on, held so that no other test's server takes it meanwhile.
  const ::platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const int closed_port = refusing.port();
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the kubeconfig path
    std::string want_prefix;
    // An empty part matches at position 0 and so adds no condition beyond the prefix.
    std::string want_part;
  };
  const Case cases[] = {
      {"malformed kubeconfig",
       [&] {
         // The token comes before the unclosed bracket, so the parser has already passed it when
         // it fails. An error that quoted the surrounding text would give it away.
         std::string p = (dir_ / "malformed").string();
         EXPECT_TRUE(
             kt::WriteFile(p, std::string("apiVersion: v1\nusers:\n- name: u\n  user: {token: ") +
                                  kToken + "\nclusters: [\n"));
         return p;
       },
       "unable to read kube config: ", ""},
      {"unreachable server",
       [&] {
         return WriteConfig("unreachable", [&](kube::Config& c) {
           c.clusters["standin"].server = fmt::format("https://127.0.0.1:{}", closed_port);
         });
       },
       "unable to get client: Failed to invoke API on cluster : Get ",
       "Couldn't connect to server"},
      {"wrong certificate authority",
       [&] {
         return WriteConfig("wrong-ca", [&](kube::Config& c) {
           c.clusters["standin"].certificate_authority_data = other_ca->ca().cert_pem;
         });
       },
       "unable to get client: Failed to invoke API on cluster : Get ", "certificate"},
      {"unknown token (401)",
       [&] {
         return WriteConfig("bad-token", [&](kube::Config& c) {
           // The changed token still contains the real one, so the search for secrets below would
           // find it as well.
           c.users["standin-user"].token = std::string(kToken) + "-revoked";
         });
       },
       "unable to get client: Failed to invoke API on cluster : Unauthorized", ""},
      {"basic authentication refused (401)",
       [&] {
         return WriteConfig("basic", [&](kube::Config& c) {
           // Clears the whole user first; otherwise the token would still be there beside the user
           // name and password.
           c.users["standin-user"] = kube::AuthInfo{};
           c.users["standin-user"].username = "admin";
           c.users["standin-user"].password = kPassword;
         });
       },
       "unable to get client: Failed to invoke API on cluster : Unauthorized", ""},
      {"forbidden (403)",
       [&] {
         // Planned for 100 requests, far more than the attempts that fit into the time-out, so no
         // retry can reach a normal answer.
         standin_->AddFailure({"GET", "/version", 100, 403, "Forbidden",
                               "version is forbidden: User \"x\" cannot get path \"/version\""});
         return kubeconfig_;
       },
       "unable to get client: Failed to invoke API on cluster : version is forbidden", ""},
      {"not found (404)",
       [&] {
         standin_->AddFailure({"GET", "/version", 100, 404, "NotFound",
                               "the server could not find the requested resource"});
         return kubeconfig_;
       },
       "unable to get client: Failed to invoke API on cluster : the server could not find the "
       "requested resource",
       ""},
      {"server error (500) without a Status body",
       [&] {
         // The last value sends the text as the raw body. With no Status object to take a message
         // from, the error has to quote the body itself.
         standin_->AddFailure({"GET", "/version", 100, 500, "", "upstream exploded", true});
         return kubeconfig_;
       },
       "unable to get client: Failed to invoke API on cluster : an error on the server (\"upstream "
       "exploded\")",
       ""},
      {"an answer that is not JSON",
       [&] {
         // The code is 200, so the failure has to come from reading the body and not from the
         // status code.
         standin_->AddFailure({"GET", "/version", 100, 200, "", "<html>hello</html>", true});
         return kubeconfig_;
       },
       "unable to get client: Failed to invoke API on cluster : Get ", "not JSON"},
  };
  for (const auto& c : cases) {
    // The result is dropped on purpose: the call empties the captured log, so that the check below
    // sees the lines of this row alone.
    Logged();
    std::string path = c.setup();
    // Real time, unlike the fixture's clock: it catches a row that blocks on the network instead
    // of failing.
    auto start = std::chrono::steady_clock::now();
    auto client = Connect("", path);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client) << c.name;
    std::string text = client.error().Message();
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want_part), std::string::npos) << c.name << ": " << text;
    EXPECT_LT(took, 10s) << c.name;
    std::string logged = Logged();
    // Both secrets are searched for in every row, whichever of them its kubeconfig uses.
    for (const std::string& secret : {std::string(kToken), std::string(kPassword)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(logged.find(secret), std::string::npos) << c.name << ": " << logged;
    }
    standin_.reset();
    kt::StandinOptions options;
    options.tokens = {kToken};
    auto s = kt::ApiStandin::Start(options);
    ASSERT_TRUE(s);
    standin_ = std::move(*s);
    ASSERT_TRUE(standin_->WriteKubeconfig(kubeconfig_, kt::StandinAuth::kToken));
  }
}

TEST_F(NewClientTest, ServerThatNeverAnswersEndsAtTheClientTimeOut) {
  SilentPort silent;
  std::string path = WriteConfig("silent", [&](kube::Config& c) {
    c.clusters["standin"].server = fmt::format("https://127.0.0.1:{}", silent.port());
  });
  auto start = std::chrono::steady_clock::now();
  // The 2 s interval is longer than the 1 s time-out, so there is room for one attempt, and it is
  // the request that has to be cut off.
  auto client = NewClient(path, "", poller_, nullptr, nullptr, nullptr, 2s, 1s, 0s, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Message().find("Client.Timeout exceeded"), std::string::npos)
      << client.error().Message();
  // The time-out is 1 s; the rest is slack for a slow machine, yet too short for a request that
  // ran on unbounded.
  EXPECT_LT(took, 3s);
}

// A credential plug-in that hangs is stopped when the construction's time-out runs out.
TEST_F(NewClientTest, HangingCredentialPluginEndsAtTheClientTimeOut) {
  fs::path plugin = dir_ / "hanging-plugin";
  const fs::path runs = dir_ / "plugin-runs";
  // Each start appends one line to the file before sleeping, so the file counts the starts even
  // though the process is stopped.
  ASSERT_TRUE(kt::WriteFile(plugin.string(),
                            "#!/bin/sh\necho run >>'" + runs.string() + "'\nsleep 60\n"));
  // Without the execute permission the plug-in would fail to start, and the test would see another
  // error than the time-out.
  fs::permissions(plugin, fs::perms::owner_all);
  std::string path = WriteConfig("hanging", [&](kube::Config& c) {
    kube::ExecConfig exec;
    exec.command = plugin.string();
    exec.api_version = "client.authentication.k8s.io/v1";
    // The v1 credential API requires an interactive mode, and "Never" keeps the plug-in away from
    // standard input.
    exec.interactive_mode = "Never";
    kube::AuthInfo user;
    user.exec = exec;
    // Replaces the user as a whole, so that the plug-in is the only source of credentials.
    c.users["standin-user"] = user;
  });
  auto start = std::chrono::steady_clock::now();
  auto client = NewClient(path, "", poller_, nullptr, nullptr, nullptr, 2s, 1s, 0s, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  // The plug-in gets what is left of the construction's second when its request starts.
  const std::string text = client.error().Message();
  // The number of milliseconds varies from run to run, so the text is checked in pieces around it.
  const std::string head = "exec: executable " + plugin.string() + " did not finish within ";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string rest = text.substr(at + head.size());
  // Parsing stops at the first character that is not a digit, so "950 ms and was stopped" gives
  // 950. Text without a number gives 0, which the next check refuses.
  const long ms = std::strtol(rest.c_str(), nullptr, 10);
  EXPECT_GT(ms, 0) << text;
  EXPECT_LE(ms, 1000) << text;
  EXPECT_NE(rest.find(" ms and was stopped"), std::string::npos) << text;
  // Stopped, not waited for (its minute), and not started again: the next version request
  // would come at the 2 s interval, past the construction's end.
  auto ran = platform::fileio::ReadFile(runs.string());
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(*ran, "run\n");
  // Half of the plug-in's 60 s sleep: wide enough for a loaded machine, and still proof that
  // nobody waited for it.
  EXPECT_LT(took, 30s);
}

// Once built, a request of a polled operation ends with the poll: a read that hangs ends when
// the poll's time-out has passed, not after the long operation time-out or the REST client's
// default per request.
TEST_F(NewClientTest, PolledRequestsEndWithThePoll) {
  auto client =
      NewClient(kubeconfig_, "", nullptr, nullptr, nullptr, nullptr, 2s, 10s, 0s, nullptr);
  ASSERT_TRUE(client) << client.error().Message();
  // Matched by path prefix, so the release read below, whose name goes on after "v1.28.8", is
  // caught too. It is added once the client exists, so construction runs undisturbed.
  standin_->AddFailure(
      {.path_prefix = "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases/v1.28.8",
       .times = 100,
       .hang = true});
  kr::KubernetesRelease one;
  auto start = std::chrono::steady_clock::now();
  // Polls every 200 ms for at most 700 ms, well below the 10 s given to the client.
  auto st = (*client)->GetResource(&one, "v1.28.8---mkr.2-fips.1", "", nullptr,
                                   PollOptions{200ms, 700ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Client.Timeout exceeded"), std::string::npos)
      << st.error().Message();
  // The lower bound shows that the read really hung until the poll ended and did not fail at once.
  // It lies 100 ms under the time-out to allow for timer differences.
  EXPECT_GE(took, 600ms);
  // The operation's and the REST client's own time-outs would end it at 10 s.
  EXPECT_LT(took, 8s);
}

// The clients that construction builds and the reads of a command share one connection, so
// one TLS handshake.
TEST_F(NewClientTest, OneConnectionForConstructionAndReads) {
  // Counted as a difference, so that connections made before this point do not matter.
  const int before = standin_->Connections();
  auto client = MustConnect();
  ASSERT_TRUE(client);
  kr::KubernetesReleaseList list;
  ASSERT_TRUE(client->ListResources(&list, {}));
  kr::KubernetesRelease one;
  ASSERT_TRUE(client->GetResource(&one, "v1.28.8---mkr.2-fips.1", "", nullptr, std::nullopt));
  // A client with a transport of its own would open a second connection and make this 2.
  EXPECT_EQ(standin_->Connections() - before, 1);
}

}  // namespace
}  // namespace pkg::clusterclient

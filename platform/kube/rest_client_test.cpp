#include "platform/kube/rest_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "platform/curl/easy.h"
#include "platform/curl/preload.h"
#include "platform/kube/base64.h"
#include "platform/kube/client_config.h"
#include "platform/kube/discovery.h"
#include "platform/kube/poll.h"
#include "platform/kube/request_deadline.h"
#include "platform/kube/status_error.h"
#include "platform/kube/testing/api_standin.h"
#include "platform/testing/bounds.h"
#include "platform/testing/loopback.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace platform::kube {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ApiStandin;
using testing::StandinAuth;

constexpr char kToken[] = "good-token-5f1e";
constexpr char kPassword[] = "basic-pw-93c2";
// Written "p%40ss%2Fbasic-pw-93c2" in a URL.
constexpr char kEscapedPassword[] = "p@ss/basic-pw-93c2";

const GroupVersionResource kWidgets{"example.test", "v1", "widgets"};

json Widget(const std::string& name, const std::string& ns, const std::string& color) {
  return {{"apiVersion", "example.test/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"color", color}}}}},
          {"spec", {{"size", 1}, {"parts", {"a", "b"}}}}};
}

class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rest-client-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto s = ApiStandin::Start({.tokens = {kToken},
                                .client_cert_auth = true,
                                .extra_dns_names = {"kube.test"},
                                .basic_users = {{"admin", kPassword}, {"esc", kEscapedPassword}}});
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    for (const auto& [name, ns, color] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"w1", "default", "red"}, {"w2", "default", "blue"}, {"w3", "team", "red"}})
      ASSERT_TRUE(standin_->AddObject(Widget(name, ns, color)));
  }
  void TearDown() override {
    standin_.reset();
    fs::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& text,
                        fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::string p = (fs::path(dir_) / name).string();
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p;
  }

  /// A client for the stand-in's kubeconfig after `edit`.
  errors::Result<std::shared_ptr<RestClient>> Client(
      StandinAuth auth, const std::function<void(Config&)>& edit = {}) {
    Config c = standin_->Kubeconfig(auth);
    if (edit) edit(c);
    auto rc = ClientConfig(c).ToRestConfig();
    if (!rc) return errors::Fail(rc.error());
    rc->qps = -1;
    return RestClient::New(*rc);
  }

  std::unique_ptr<ApiStandin> standin_;
  std::string dir_;
};

TEST_F(RestClientTest, EveryAuthenticationPath) {
  std::string cert_file = WriteFile("client.crt", standin_->client_cert().cert_pem);
  std::string key_file = WriteFile("client.key", standin_->client_cert().key_pem);
  std::string token_file = WriteFile("token", std::string(kToken) + "\n");
  std::string exec_token = WriteFile(
      "exec-token.sh",
      fmt::format(
          "#!/bin/sh\necho "
          "'{{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
          "\"status\":{{\"token\":\"{}\"}}}}'\n",
          kToken),
      fs::perms::owner_all);
  json cert_status = {{"clientCertificateData", standin_->client_cert().cert_pem},
                      {"clientKeyData", standin_->client_cert().key_pem}};
  json cert_cred = {{"apiVersion", "client.authentication.k8s.io/v1beta1"},
                    {"kind", "ExecCredential"},
                    {"status", cert_status}};
  std::string exec_cert =
      WriteFile("exec-cert.sh", "#!/bin/sh\ncat <<'EOF'\n" + cert_cred.dump() + "\nEOF\n",
                fs::perms::owner_all);

  struct Case {
    std::string name;
    StandinAuth auth;
    std::function<void(AuthInfo&)> edit;
    std::string want_user;  // empty: refused with 401
  } cases[] = {
      {"token", StandinAuth::kToken, nullptr, "token"},
      {"token file", StandinAuth::kNone, [&](AuthInfo& u) { u.token_file = token_file; }, "token"},
      {"client certificate data", StandinAuth::kClientCert, nullptr, "standin-user"},
      {"client certificate files", StandinAuth::kNone,
       [&](AuthInfo& u) {
         u.client_certificate = cert_file;
         u.client_key = key_file;
       },
       "standin-user"},
      {"exec plug-in token", StandinAuth::kNone,
       [&](AuthInfo& u) {
         u.exec = ExecConfig{.command = exec_token,
                             .api_version = "client.authentication.k8s.io/v1",
                             .interactive_mode = "Never"};
       },
       "token"},
      {"exec plug-in certificate", StandinAuth::kNone,
       [&](AuthInfo& u) {
         u.exec = ExecConfig{.command = exec_cert,
                             .api_version = "client.authentication.k8s.io/v1beta1"};
       },
       "standin-user"},
      {"basic authentication", StandinAuth::kBasic, nullptr, "admin"},
      {"wrong token", StandinAuth::kNone, [](AuthInfo& u) { u.token = "wrong"; }, ""},
      {"wrong password", StandinAuth::kNone,
       [](AuthInfo& u) {
         u.username = "admin";
         u.password = "pw";
       },
       ""},
      {"unknown basic user", StandinAuth::kNone,
       [](AuthInfo& u) {
         u.username = "root";
         u.password = kPassword;
       },
       ""},
      {"no credentials", StandinAuth::kNone, nullptr, ""},
  };
  for (const auto& c : cases) {
    standin_->ClearRequests();
    auto client = Client(c.auth, [&](Config& cfg) {
      if (c.edit) c.edit(cfg.users["standin-user"]);
    });
    ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
    auto got = (*client)->Get({kWidgets, "default", "w1", ""});
    auto log = standin_->Requests();
    ASSERT_EQ(log.size(), 1u) << c.name;
    if (c.want_user.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(IsUnauthorized(got.error())) << c.name;
      EXPECT_EQ(got.error().Message(), "Unauthorized") << c.name;
      EXPECT_EQ(log[0].user, "") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ((*got)["metadata"]["name"], "w1") << c.name;
      EXPECT_EQ(log[0].user, c.want_user) << c.name;
      EXPECT_EQ(log[0].user_agent, "darivarura-razurer") << c.name;
    }
  }
}

// An encrypted client key, from the kubeconfig or from an exec plug-in, is refused with an error
// (the process died with SIGSEGV: libcurl asked for a pass phrase it did not have).
TEST_F(RestClientTest, EncryptedClientKeysAreRefused) {
  std::string plain = WriteFile("plain.key", standin_->client_cert().key_pem);
  struct Form {
    const char* name;
    const char* args;
  } forms[] = {{"PKCS#8", ""}, {"traditional", "-traditional"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::string encrypted = (fs::path(dir_) / "encrypted.key").string();
    std::string make = fmt::format("openssl pkey -in '{}' {} -aes256 -passout pass:secret -out '{}' 2>/dev/null",
                                   plain, form.args, encrypted);
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ifstream in(encrypted);
    std::string key_pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_NE(key_pem.find("ENCRYPTED"), std::string::npos);
    json status = {{"clientCertificateData", standin_->client_cert().cert_pem}, {"clientKeyData", key_pem}};
    json cred = {{"apiVersion", "client.authentication.k8s.io/v1"}, {"kind", "ExecCredential"}, {"status", status}};
    std::string exec = WriteFile("exec-encrypted.sh", "#!/bin/sh\ncat <<'EOF'\n" + cred.dump() + "\nEOF\n",
                                 fs::perms::owner_all);
    const std::pair<const char*, std::function<void(AuthInfo&)>> sources[] = {
        {"kubeconfig", [&](AuthInfo& u) {
           u.client_certificate_data = standin_->client_cert().cert_pem;
           u.client_key_data = key_pem;
         }},
        {"exec plug-in", [&](AuthInfo& u) {
           u.exec = ExecConfig{.command = exec, .api_version = "client.authentication.k8s.io/v1",
                               .interactive_mode = "Never"};
         }},
    };
    for (const auto& [source, edit] : sources) {
      SCOPED_TRACE(source);
      auto client = Client(StandinAuth::kNone, [&](Config& cfg) { edit(cfg.users["standin-user"]); });
      ASSERT_TRUE(client) << client.error().Message();
      auto got = (*client)->Get({kWidgets, "default", "w1", ""});
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("unable to set private key file"), std::string::npos)
          << got.error().Message();
      EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
    }
  }
}

// A token holding a control character would write header lines of its own ("\r\nX-...: ..."):
// the request is refused before anything is sent, naming neither the token nor its lines.
TEST_F(RestClientTest, TokensThatWouldAddHeaderLinesAreRefused) {
  const std::string injected = std::string(kToken) + "\r\nX-Injected: yes";
  std::string token_file = WriteFile("token", std::string(kToken) + "\nX-Injected: yes\n");
  json cred = {{"apiVersion", "client.authentication.k8s.io/v1"},
               {"kind", "ExecCredential"},
               {"status", {{"token", injected}}}};
  std::string exec = WriteFile("exec.sh", "#!/bin/sh\ncat <<'EOF'\n" + cred.dump() + "\nEOF\n", fs::perms::owner_all);
  const std::pair<const char*, std::function<void(AuthInfo&)>> cases[] = {
      {"token", [&](AuthInfo& u) { u.token = injected; }},
      {"token with a NUL byte", [&](AuthInfo& u) { u.token = std::string(kToken) + '\0' + "x"; }},
      {"token file", [&](AuthInfo& u) { u.token_file = token_file; }},
      {"exec plug-in token",
       [&](AuthInfo& u) {
         u.exec = ExecConfig{.command = exec, .api_version = "client.authentication.k8s.io/v1",
                             .interactive_mode = "Never"};
       }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    standin_->ClearRequests();
    auto client = Client(StandinAuth::kNone, [&](Config& cfg) { edit(cfg.users["standin-user"]); });
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->GetPath("/version");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "Get \"" + standin_->url() + "/version\": net/http: invalid header field value for \"Authorization\"");
    EXPECT_TRUE(standin_->Requests().empty());
  }
}

// An EC key encrypted the traditional way (a Proc-Type header), pass phrase "x".
const std::string kEncryptedKey = R"(-----BEGIN EC PRIVATE KEY-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-256-CBC,94A821E52F6345E3ABEC2B8341D52C9A

8JUwmEv1dB/xfBYs1DrKDBuJfe8/XVAz1KgWS5bnRpzK+r1zHU0KcuIERMyJhVK8
cEs3PLumxDiiBjZe8A1Ng6HansUaKP+MOIl3PMDqzxtFT2ewHXtq53encydWyxOK
JR4M2BSrlYnDDVeB7Q72DjoER6pGex7O9X9J4mQ5/fU=
-----END EC PRIVATE KEY-----
)";

// Keys beside the certificates of an authority are no part of it: in a process that sets TLS up
// ahead (OpenSSL without its legacy cipher names), an encrypted one made the whole authority fail
// to load ("error importing CA certificate blob"). The certificates still decide. In a fresh
// process, where OpenSSL was not set up yet.
TEST(RestClientAhead, KeysBesideTheAuthorityAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    curl::LoadInBackground();
    curl::GlobalInit();
    auto standin = ApiStandin::Start({.tokens = {kToken}});
    auto other = testing::TestPki::Create("someone-else");
    if (!standin || !other) return 2;
    int failed = 0;
    for (const auto& [authority, ok] : {std::pair{(*standin)->pki().ca().cert_pem, true},
                                        std::pair{other->ca().cert_pem, false}}) {
      Config c = (*standin)->Kubeconfig(StandinAuth::kToken);
      c.clusters["standin"].certificate_authority_data = kEncryptedKey + authority + kEncryptedKey;
      auto rc = ClientConfig(c).ToRestConfig();
      auto client = rc ? RestClient::New(*rc) : errors::Fail(rc.error());
      if (!client) return 3;
      auto got = (*client)->GetPath("/version");
      if (got.has_value() != ok) {
        std::fprintf(stderr, "%s\n", got ? "a foreign authority was trusted" : got.error().Message().c_str());
        ++failed;
      }
    }
    return failed;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

// An authority that holds nothing but private keys trusts no server: it is not the system's
// store. In a fresh process whose mount namespace has a system store that trusts the stand-in.
TEST(RestClientSystemStore, AnAuthorityOfKeysOnlyTrustsNoServer) {
  if (!platform::testing::RunInChild([] { return ::unshare(CLONE_NEWNS) == 0; }).ok)
    GTEST_SKIP() << "this process may not have a mount namespace of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    auto standin = ApiStandin::Start({.tokens = {kToken}});
    if (!standin) return 2;
    // This thread (which makes the requests) sees a system store holding the stand-in's authority.
    const std::string store = (fs::temp_directory_path() / fmt::format("rest-client-store-{}.pem", ::getpid())).string();
    std::ofstream(store) << (*standin)->pki().ca().cert_pem;
    char real[PATH_MAX];
    const bool bound = ::realpath("/etc/ssl/certs/ca-certificates.crt", real) &&
                       platform::testing::EnterPrivateMountNamespace() &&
                       ::mount(store.c_str(), real, nullptr, MS_BIND, nullptr) == 0;
    fs::remove(store);  // the binding keeps it
    if (!bound) return 4;
    auto get = [&](const std::string& authority) {
      Config c = (*standin)->Kubeconfig(StandinAuth::kToken);
      c.clusters["standin"].certificate_authority_data = authority;
      auto rc = ClientConfig(c).ToRestConfig();
      auto client = rc ? RestClient::New(*rc) : errors::Fail(rc.error());
      return client && (*client)->GetPath("/version").has_value();
    };
    if (!get("")) return 3;  // the system's store is the one of this namespace
    int failed = 0;
    const std::string key = testing::TestPki::Create("keys")->ca().key_pem;
    const std::string params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    for (const std::string& authority : {key, kEncryptedKey, key + "\n\n", "\r\n" + key + kEncryptedKey, params + key}) {
      if (get(authority)) {
        std::fprintf(stderr, "an authority of keys only trusted the server:\n%s\n", authority.c_str());
        ++failed;
      }
    }
    return failed;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestClientTest, ServerCertificateVerification) {
  auto other = testing::TestPki::Create("someone-else");
  ASSERT_TRUE(other);
  std::string ca_file = WriteFile("ca.crt", standin_->pki().ca().cert_pem);
  struct Case {
    std::string name;
    std::function<void(Cluster&)> edit;
    bool ok;
  } cases[] = {
      {"authority data", nullptr, true},
      {"authority file",
       [&](Cluster& c) {
         c.certificate_authority_data.clear();
         c.certificate_authority = ca_file;
       },
       true},
      {"another authority",
       [&](Cluster& c) { c.certificate_authority_data = other->ca().cert_pem; }, false},
      {"system authorities only", [](Cluster& c) { c.certificate_authority_data.clear(); }, false},
      {"verification skipped",
       [](Cluster& c) {
         c.certificate_authority_data.clear();
         c.insecure_skip_tls_verify = true;
       },
       true},
      {"server name in the certificate", [](Cluster& c) { c.tls_server_name = "kube.test"; }, true},
      {"server name not in the certificate", [](Cluster& c) { c.tls_server_name = "other.test"; },
       false},
      {"server name an IPv6 address in the certificate", [](Cluster& c) { c.tls_server_name = "::1"; }, true},
      {"server name an IPv6 address not in the certificate", [](Cluster& c) { c.tls_server_name = "::2"; }, false},
  };
  for (const auto& c : cases) {
    auto client = Client(StandinAuth::kToken, [&](Config& cfg) {
      if (c.edit) c.edit(cfg.clusters["standin"]);
    });
    ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
    auto got = (*client)->GetPath("/version");
    EXPECT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? got->dump() : got.error().Message());
    if (!got) {
      EXPECT_TRUE(got.error().Message().starts_with("Get \"" + standin_->url() + "/version\": "))
          << got.error().Message();
      EXPECT_EQ(got.error().Message().find(kToken), std::string::npos);
      EXPECT_EQ(CodeForError(got.error()), 0) << c.name;
    }
  }
  // A server name no URL can hold as its host is refused, not left unchecked (the server's
  // certificate was then checked against the URL's host alone, which it holds).
  for (auto [name, shown] : {std::pair{"kube test", R"("kube test")"}, std::pair{"kube.test\r\nX: y", R"("kube.test\r\nX: y")"},
                              std::pair{"kube.test/x", R"("kube.test/x")"}}) {
    auto client = Client(StandinAuth::kToken, [&](Config& cfg) { cfg.clusters["standin"].tls_server_name = name; });
    ASSERT_FALSE(client) << name;
    EXPECT_EQ(client.error().Message(), fmt::format("invalid TLS server name {}", shown));
  }
}

TEST_F(RestClientTest, RefusedExecCredentialIsRefreshedOnce) {
  // The first run prints a token the server no longer accepts, later runs the good one.
  std::string plugin = WriteFile("plugin.sh",
                                 fmt::format(R"(#!/bin/sh
n=$(cat "{0}/runs" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "{0}/runs"
tok=${{TOKEN:-{1}}}; [ $n -eq 1 ] && tok=stale
echo '{{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{{"token":"'$tok'","expirationTimestamp":"2200-01-01T00:00:00Z"}}}}'
)",
                                             dir_, kToken),
                                 fs::perms::owner_all);
  for (bool server_accepts : {true, false}) {
    fs::remove(fs::path(dir_) / "runs");
    auto client = Client(StandinAuth::kNone, [&](Config& cfg) {
      cfg.users["standin-user"].exec =
          ExecConfig{.command = plugin,
                     .env = {{"TOKEN", server_accepts ? kToken : "also-refused"}},
                     .api_version = "client.authentication.k8s.io/v1beta1"};
    });
    ASSERT_TRUE(client);
    auto got = (*client)->GetPath("/version");
    EXPECT_EQ(got.has_value(), server_accepts);
    if (!got) {
      EXPECT_TRUE(IsUnauthorized(got.error()));
    }
    EXPECT_EQ((*client)->config().exec_provider->runs(), 2);
    // The fresh credential is kept for the next request; refused again, it is refreshed once more.
    (void)(*client)->GetPath("/version");
    EXPECT_EQ((*client)->config().exec_provider->runs(), server_accepts ? 2 : 3);
  }
}

TEST_F(RestClientTest, ExpiredExecCredentialIsRefreshedOnce) {
  // The first run prints a credential that has already expired, later runs one that holds.
  for (std::string version :
       {"client.authentication.k8s.io/v1beta1", "client.authentication.k8s.io/v1"}) {
    std::string runs =
        (fs::path(dir_) / ("runs-" + version.substr(version.rfind('/') + 1))).string();
    std::string plugin = WriteFile("expiring-" + version.substr(version.rfind('/') + 1) + ".sh",
                                   fmt::format(R"(#!/bin/sh
n=$(cat "{0}" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "{0}"
exp=2200-01-01T00:00:00Z; [ $n -eq 1 ] && exp=2001-01-01T00:00:00Z
echo '{{"apiVersion":"{1}","kind":"ExecCredential","status":{{"token":"{2}","expirationTimestamp":"'$exp'"}}}}'
)",
                                               runs, version, kToken),
                                   fs::perms::owner_all);
    auto client = Client(StandinAuth::kNone, [&](Config& cfg) {
      cfg.users["standin-user"].exec =
          ExecConfig{.command = plugin, .api_version = version, .interactive_mode = "Never"};
    });
    ASSERT_TRUE(client) << version << ": " << client.error().Message();
    standin_->ClearRequests();
    for (int i = 0; i < 4; ++i) {
      auto got = (*client)->GetPath("/version");
      ASSERT_TRUE(got) << version << ": " << got.error().Message();
    }
    // Run once for the first request, once more because that credential had expired, and the
    // fresh one serves the rest.
    EXPECT_EQ((*client)->config().exec_provider->runs(), 2) << version;
    std::ifstream in(runs);
    int counted = 0;
    in >> counted;
    EXPECT_EQ(counted, 2) << version;
    auto log = standin_->Requests();
    ASSERT_EQ(log.size(), 4u) << version;
    for (const auto& r : log) EXPECT_EQ(r.user, "token") << version;
  }
}

TEST_F(RestClientTest, ExecPluginRunsOncePerProcess) {
  std::string runs = (fs::path(dir_) / "runs").string();
  std::string plugin = WriteFile("once.sh",
                                 fmt::format(R"(#!/bin/sh
n=$(cat "{0}" 2>/dev/null || echo 0); echo $((n+1)) > "{0}"
echo '{{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{{"token":"{1}"}}}}'
)",
                                             runs, kToken),
                                 fs::perms::owner_all);
  auto edit = [&](Config& cfg) {
    cfg.users["standin-user"].exec = ExecConfig{.command = plugin,
                                                .api_version = "client.authentication.k8s.io/v1",
                                                .interactive_mode = "Never"};
  };
  // Clients made one after the other from the same kubeconfig entries share the credential.
  for (int i = 0; i < 3; ++i) {
    auto client = Client(StandinAuth::kNone, edit);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE((*client)->GetPath("/version"));
  }
  std::ifstream in(runs);
  int counted = 0;
  in >> counted;
  EXPECT_EQ(counted, 1);

  // Another plug-in set-up (here: other arguments) is a credential of its own.
  auto other = Client(StandinAuth::kNone, [&](Config& cfg) {
    edit(cfg);
    cfg.users["standin-user"].exec->args = {"--other"};
  });
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->GetPath("/version"));
  std::ifstream again(runs);
  again >> counted;
  EXPECT_EQ(counted, 2);
}

TEST_F(RestClientTest, ObjectVerbsAndTheirErrors) {
  auto c = Client(StandinAuth::kToken);
  ASSERT_TRUE(c);
  RestClient& rest = **c;
  ResourceRef coll{kWidgets, "team", "", ""};
  ResourceRef w4{kWidgets, "team", "w4", ""};

  auto created = rest.Create(coll, Widget("w4", "team", "green"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE((*created)["metadata"]["uid"].get<std::string>().empty());
  auto dup = rest.Create(coll, Widget("w4", "team", "green"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsAlreadyExists(dup.error()));
  EXPECT_EQ(dup.error().Message(), "widgets.example.test \"w4\" already exists");

  json stale = *created;
  stale["metadata"]["resourceVersion"] = "1";
  auto conflict = rest.Update(w4, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  json fresh = *created;
  fresh["spec"]["size"] = 5;
  auto updated = rest.Update(w4, fresh);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ((*updated)["spec"]["size"], 5);

  struct PatchCase {
    PatchType type;
    std::string patch;
    json want_spec;
  } patches[] = {
      {PatchType::kMergePatch, R"({"spec":{"size":6,"parts":null}})", {{"size", 6}}},
      {PatchType::kStrategicMergePatch,
       R"({"spec":{"parts":["c"]}})",
       {{"size", 6}, {"parts", {"c"}}}},
      {PatchType::kJsonPatch,
       R"([{"op":"replace","path":"/spec/size","value":7}])",
       {{"size", 7}, {"parts", {"c"}}}},
      {PatchType::kApplyPatch,
       R"({"apiVersion":"example.test/v1","kind":"Widget","spec":{"size":8}})",
       {{"size", 8}, {"parts", {"c"}}}},
  };
  for (const auto& p : patches) {
    auto got = rest.Patch(w4, p.type, p.patch, {.field_manager = "test"});
    ASSERT_TRUE(got) << p.patch << ": " << got.error().Message();
    EXPECT_EQ((*got)["spec"], p.want_spec) << p.patch;
  }
  EXPECT_EQ(standin_->Requests().back().content_type, "application/apply-patch+yaml");

  ASSERT_TRUE(rest.Delete(w4, {.propagation_policy = "Background"}));
  for (auto r : {rest.Get(w4), rest.Delete(w4), rest.Patch(w4, PatchType::kMergePatch, "{}")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNotFound(r.error()));
    EXPECT_EQ(r.error().Message(), "widgets.example.test \"w4\" not found");
  }
  // A wrapped error is still recognised.
  auto missing = rest.Get(w4);
  EXPECT_TRUE(IsNotFound(errors::Errorf("failed to get KR : {}", missing.error())));
}

TEST_F(RestClientTest, ListsWithSelectorsAndPages) {
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(standin_->AddObject(Widget(fmt::format("p{}", i), "paged", "green")));
  auto c = Client(StandinAuth::kToken);
  ASSERT_TRUE(c);
  RestClient& rest = **c;
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& it : list["items"]) out.push_back(it["metadata"]["name"]);
    return out;
  };
  struct Case {
    std::string ns;
    ListOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {"", {.label_selector = "color=red"}, {"w1", "w3"}},
      {"default", {.label_selector = "color in (red,blue)"}, {"w1", "w2"}},
      {"", {.label_selector = "color!=green,color!=red"}, {"w2"}},
      {"", {.field_selector = "metadata.name=w3"}, {"w3"}},
      {"team", {}, {"w3"}},
  };
  for (const auto& cs : cases) {
    auto got = rest.List({kWidgets, cs.ns, "", ""}, cs.options);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(names(*got), cs.want) << cs.options.label_selector << cs.options.field_selector;
    EXPECT_EQ((*got)["kind"], "WidgetList");
  }
  auto bad = rest.List({kWidgets, "", "", ""}, {.field_selector = "spec.size=1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsBadRequest(bad.error()));

  ResourceRef paged{kWidgets, "paged", "", ""};
  auto first = rest.List(paged, {.limit = 3});
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_FALSE((*first)["metadata"]["continue"].get<std::string>().empty());
  standin_->ClearRequests();
  auto all = rest.ListAll(paged, {.limit = 3});
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6"}));
  EXPECT_FALSE((*all)["metadata"].contains("continue"));
  EXPECT_EQ(standin_->Requests().size(), 3u);
}

// A server whose continue tokens never end the list: one that hands out a token again is
// caught when it does, one with a fresh token on every page after the last page allowed; each
// ends with an error instead of gathering for ever.
TEST(RestClientListAll, EndlessContinueTokensEndTheList) {
  struct Case {
    std::string name;
    std::function<std::string(int page)> token;  ///< the token handed out with page n (from 1)
    std::string want;
    std::size_t requests;
  } cases[] = {
      {"a token again", [](int page) { return page == 3 ? std::string("t1") : "t" + std::to_string(page); },
       "list: the server handed out a continue token it had handed out before", 3},
      {"the same token", [](int) { return std::string("same"); },
       "list: the server handed out a continue token it had handed out before", 2},
      {"fresh tokens", [](int page) { return "t" + std::to_string(page); },
       fmt::format("list: the server handed out more than {} pages", kMaxListPages), kMaxListPages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> pages{0};
    auto server = ::platform::testing::server::HttpServer::Start(
        {}, [&](const ::platform::testing::server::HttpRequest&) {
          const int page = ++pages;
          json list = {{"kind", "WidgetList"},
                       {"apiVersion", "example.test/v1"},
                       {"metadata", {{"continue", c.token(page)}}},
                       {"items", json::array({{{"metadata", {{"name", "w" + std::to_string(page)}}}}})}};
          return ::platform::testing::server::HttpResponse{.body = list.dump()};
        });
    ASSERT_TRUE(server) << server.error().Message();
    auto client = RestClient::New({.host = fmt::format("http://127.0.0.1:{}", (*server)->port()), .qps = -1});
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->ListAll({kWidgets, "", "", ""});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(static_cast<std::size_t>(pages.load()), c.requests);
  }
}

TEST_F(RestClientTest, ErrorAnswersAreDecoded) {
  auto c = Client(StandinAuth::kToken);
  ASSERT_TRUE(c);
  struct Case {
    testing::FailureRule rule;
    std::function<bool(const errors::Error&)> is;
    std::string want;
  } cases[] = {
      {{.code = 403,
        .reason = "Forbidden",
        .message = "widgets is forbidden: User \"x\" cannot list"},
       IsForbidden,
       "widgets is forbidden: User \"x\" cannot list"},
      {{.code = 500, .message = "boom", .raw = true},
       IsInternalError,
       "an error on the server (\"boom\") has prevented the request from succeeding (get widgets)"},
      {{.code = 404, .message = "404 page not found", .raw = true},
       IsNotFound,
       "the server could not find the requested resource (get widgets)"},
      {{.code = 503, .message = "", .raw = true},
       IsServiceUnavailable,
       "the server is currently unable to handle the request (get widgets)"},
      {{.code = 429, .reason = "TooManyRequests", .message = "slow down"},
       IsTooManyRequests,
       "slow down"},
      {{.code = 422, .reason = "Invalid", .message = "spec.size: Invalid value"},
       IsInvalid,
       "spec.size: Invalid value"},
      {{.code = 418, .reason = "", .message = "odd"},
       [](const errors::Error& e) { return CodeForError(e) == 418; },
       "odd"},
  };
  for (const auto& cs : cases) {
    testing::FailureRule rule = cs.rule;
    rule.path_prefix = "/apis/example.test/v1/widgets";
    standin_->AddFailure(rule);
    auto got = (*c)->List({kWidgets, "", "", ""});
    ASSERT_FALSE(got) << cs.want;
    EXPECT_TRUE(cs.is(got.error())) << cs.want;
    EXPECT_EQ(got.error().Message(), cs.want);
    EXPECT_FALSE(IsAlreadyExists(got.error()));
  }
  standin_->AddFailure(
      {.path_prefix = "/version", .code = 200, .message = "<html>not json</html>", .raw = true});
  auto html = (*c)->GetPath("/version");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Message(),
            "Get \"" + standin_->url() +
                "/version\": the server answered with a body that is not JSON (content type "
                "text/plain)");
  EXPECT_EQ(ReasonForError(html.error()), StatusReason::kUnknown);
}

TEST_F(RestClientTest, DiscoveryMapsKindsToResources) {
  auto c = Client(StandinAuth::kClientCert);
  ASSERT_TRUE(c);
  DiscoveryClient discovery(*c);
  auto v = discovery.ServerVersion();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->git_version, "v1.31.0");
  auto groups = discovery.ServerGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "");
  EXPECT_EQ((*groups)[1].name, "example.test");
  EXPECT_EQ((*groups)[1].preferred_version, "v1");

  auto m = discovery.ResourceFor({"example.test", "v1", "Widget"});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->resource.resource, "widgets");
  EXPECT_TRUE(m->namespaced);
  auto ns = discovery.ResourceFor({"", "v1", "Namespace"});
  ASSERT_TRUE(ns);
  EXPECT_FALSE(ns->namespaced);
  standin_->ClearRequests();
  ASSERT_TRUE(discovery.ResourceFor({"example.test", "v1", "Widget"}));
  EXPECT_TRUE(standin_->Requests().empty());  // kept from the first look-up

  for (GroupVersionKind gvk : {GroupVersionKind{"example.test", "v1", "Gadget"},
                               GroupVersionKind{"nope.test", "v2", "Widget"}}) {
    auto miss = discovery.ResourceFor(gvk);
    ASSERT_FALSE(miss);
    EXPECT_NE(errors::As<NoKindMatchError>(miss.error()), nullptr);
    EXPECT_EQ(miss.error().Message(), fmt::format("no matches for kind \"{}\" in version \"{}/{}\"",
                                                  gvk.kind, gvk.group, gvk.version));
  }
}

/// An HTTP proxy on 127.0.0.1 that serves CONNECT only and records what it was asked.
class ConnectProxy {
 public:
  ConnectProxy() {
    auto s = ::platform::testing::BindLoopback();
    fd_ = s.fd;
    port_ = s.port;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : tunnels_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& userinfo = "") const {
    return fmt::format("http://{}127.0.0.1:{}", userinfo.empty() ? "" : userinfo + "@", port_);
  }
  /// The head of every CONNECT request, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) tunnels_.emplace_back([this, c] { Tunnel(c); });
    }
  }
  void Tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf, size_t(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    int port = 0;
    if (std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d ", &port) != 1) {
      std::string no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      ::send(c, no.data(), no.size(), MSG_NOSIGNAL);
      return (void)::close(c);
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return (void)::close(c);
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        closed = n <= 0 || ::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n;
      }
      if (closed) break;
    }
    ::close(up);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::list<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(RestClientTest, ProxyUrlCarriesEveryRequest) {
  ConnectProxy proxy;
  const std::string target = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", standin_->port());
  {
    auto client = Client(StandinAuth::kToken, [&](Config& cfg) {
      cfg.clusters["standin"].proxy_url = proxy.url("puser:" + std::string(kPassword));
    });
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->Get({kWidgets, "default", "w1", ""});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)["metadata"]["name"], "w1");
    EXPECT_EQ(standin_->Requests().back().user, "token");
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The server's address is asked for, with the proxy's own credentials.
  EXPECT_TRUE(seen[0].starts_with(target)) << seen[0];
  EXPECT_NE(seen[0].find("Proxy-Authorization: Basic "), std::string::npos) << seen[0];

  // A proxy that is gone (its port held, so that no other test's server takes it): a clear error
  // that names neither token nor proxy password.
  const ::platform::testing::RefusingLoopbackPort gone;
  ASSERT_NE(gone.port(), 0);
  const int gone_port = gone.port();
  auto client = Client(StandinAuth::kToken, [&](Config& cfg) {
    cfg.clusters["standin"].proxy_url =
        fmt::format("http://puser:{}@127.0.0.1:{}", kPassword, gone_port);
  });
  ASSERT_TRUE(client);
  standin_->ClearRequests();
  auto got = (*client)->GetPath("/version");
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  EXPECT_TRUE(text.starts_with("Get \"" + standin_->url() + "/version\": ")) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_TRUE(standin_->Requests().empty());

  // A proxy URL libcurl cannot read: its message quotes the URL, which shows masked.
  auto unreadable = Client(StandinAuth::kToken, [&](Config& cfg) {
    cfg.clusters["standin"].proxy_url = fmt::format("http://puser:{}@127.0.0.1:port/", kPassword);
  });
  ASSERT_TRUE(unreadable);
  auto refused = (*unreadable)->GetPath("/version");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("http://puser:xxxxx@127.0.0.1:port/"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find(kPassword), std::string::npos) << refused.error().Message();
  EXPECT_TRUE(standin_->Requests().empty());
}

// An error answer that echoes the request's credentials (a debugging proxy, a hostile server)
// shows them masked in every form they were sent in; a success answer is taken as it is.
TEST_F(RestClientTest, ErrorAnswersEchoingTheCredentialsShowThemMasked) {
  const std::string token = kToken, password = kPassword, basic = Base64Encode("admin:" + password);
  auto status = [](const std::string& message) {
    return json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"}, {"message", message},
                {"reason", "Forbidden"}, {"code", 403}}
        .dump();
  };
  // The credentials travel in the server URL.
  auto in_url = [&](Config& cfg) {
    cfg.clusters["standin"].server = "https://admin:" + password + "@127.0.0.1:" + std::to_string(standin_->port());
  };
  auto in_url_escaped = [&](Config& cfg) {
    cfg.clusters["standin"].server =
        "https://esc:p%40ss%2F" + password + "@127.0.0.1:" + std::to_string(standin_->port());
  };
  struct Case {
    std::string name;
    StandinAuth auth;
    int code;
    std::string body;
    std::string secret;
    std::function<void(Config&)> edit = nullptr;
  } cases[] = {
      {"bearer header in a text body", StandinAuth::kToken, 500, "got Authorization: Bearer " + token, token},
      {"token in a Status message", StandinAuth::kToken, 403, status("token " + token + " may not"), token},
      {"basic header in a text body", StandinAuth::kBasic, 502, "got Authorization: Basic " + basic, basic},
      {"password in a Status message", StandinAuth::kBasic, 403, status("admin:" + password), password},
      {"basic header of the URL's user", StandinAuth::kNone, 500, "got Authorization: Basic " + basic, basic, in_url},
      {"password of the URL's user", StandinAuth::kNone, 403, status("admin:" + password), password, in_url},
      // Written with percent escapes in the URL, sent (and echoed) decoded.
      {"basic header of the URL's escaped user", StandinAuth::kNone, 500,
       "got Authorization: Basic " + Base64Encode(std::string("esc:") + kEscapedPassword),
       Base64Encode(std::string("esc:") + kEscapedPassword), in_url_escaped},
      {"escaped password of the URL's user", StandinAuth::kNone, 403, status(std::string("esc:") + kEscapedPassword),
       kEscapedPassword, in_url_escaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->AddFailure({.path_prefix = "/version", .code = c.code, .message = c.body, .raw = true});
    auto client = Client(c.auth, c.edit);
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->GetPath("/version");
    ASSERT_FALSE(got);
    const std::string text = got.error().Message();
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
  }
  // An object holding the token is data: a success answer keeps it.
  standin_->AddFailure({.path_prefix = "/version", .code = 200, .message = json{{"t", token}}.dump(), .raw = true});
  auto client = Client(StandinAuth::kToken);
  ASSERT_TRUE(client);
  auto got = (*client)->GetPath("/version");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["t"], token);
}

TEST_F(RestClientTest, UnreachableAndSilentServersFail) {
  // A listener that never answers: the request ends at the client's time-out.
  auto [fd, silent_port, failed_at] = ::platform::testing::BindLoopback(0, 4);
  ASSERT_GE(fd, 0) << failed_at << ": " << std::strerror(errno);

  RestConfig rc{.host = fmt::format("https://127.0.0.1:{}", silent_port),
                .bearer_token = kToken,
                .timeout = std::chrono::milliseconds(300)};
  auto silent = RestClient::New(rc);
  ASSERT_TRUE(silent);
  auto got = (*silent)->GetPath("/version");
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("(Client.Timeout exceeded)"), std::string::npos)
      << got.error().Message();
  EXPECT_EQ(got.error().Message().find(kToken), std::string::npos);

  // The same port, now closed: refused at once.
  auto refused = (*silent)->GetPath("/version");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      fmt::format("Get \"https://127.0.0.1:{}/version\": ", silent_port)))
      << refused.error().Message();
}

// Sends `answer` as the whole answer of a server on loopback to one GET of /version.
errors::Result<Response> GetFromRawServer(const std::string& answer) {
  auto [fd, port, failed_at] = ::platform::testing::BindLoopback(0, 4);
  if (fd < 0) return errors::Fail(errors::Errorf("{}: {}", failed_at, std::strerror(errno)));
  std::thread server([fd = fd, &answer] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    ::platform::testing::ReadRequestHead(c);
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  auto client = RestClient::New({.host = fmt::format("http://127.0.0.1:{}", port),
                                 .timeout = std::chrono::seconds(10)});
  auto got = client ? (*client)->Send({.path = "/version"}) : errors::Result<Response>(errors::Fail(client.error()));
  if (!client) ::shutdown(fd, SHUT_RDWR);
  server.join();
  ::close(fd);
  return got;
}

// A plain-HTTP server reached through a proxy (the kubeconfig's, or one of the environment)
// whose error answer echoes the request, the proxy's own credentials included: they show masked,
// like the server's.
TEST(RestClientProxy, AnErrorAnswerEchoingTheProxysCredentialsShowsThemMasked) {
  // Written escaped, sent decoded.
  const std::string password = "pr0xy%2Fs3cret";
  for (bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment ? "environment" : "kubeconfig");
    auto [fd, port, failed_at] = ::platform::testing::BindLoopback(0, 4);
    ASSERT_GE(fd, 0) << failed_at << ": " << std::strerror(errno);
    std::thread proxy([fd = fd] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head = ::platform::testing::ReadRequestHead(c);
      std::string answer = fmt::format(
          "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", head.size(), head);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    const std::string proxy_url = fmt::format("http://puser:{}@127.0.0.1:{}", password, port);
    // Loopback never goes through a proxy of the environment: the server has a name there (which
    // only the proxy, on loopback, ever sees).
    ::platform::testing::ScopedEnv env("http_proxy", from_environment ? proxy_url.c_str() : nullptr);
    auto client = RestClient::New({.host = from_environment ? "http://kube.invalid" : "http://127.0.0.1:1",
                                   .proxy_url = from_environment ? "" : proxy_url,
                                   .timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->GetPath("/version");
    ::shutdown(fd, SHUT_RDWR);
    proxy.join();
    ::close(fd);
    ASSERT_FALSE(got);
    const std::string text = got.error().Message();
    EXPECT_NE(text.find("Proxy-Authorization: Basic ***"), std::string::npos) << text;
    EXPECT_EQ(text.find(Base64Encode("puser:pr0xy/s3cret")), std::string::npos) << text;
  }
}

// Only the final head's fields describe the body: not an interim answer's (103 with its own
// fields) nor a chunked body's trailer.
TEST(RestClientHead, ContentTypeIsTheFinalHeads) {
  struct Case {
    std::string name, answer, want;
  } cases[] = {
      {"interim answer",
       "HTTP/1.1 103 Early Hints\r\nContent-Type: text/html\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       ""},
      {"trailer",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\n{}\r\n0\r\nContent-Type: text/html\r\n\r\n",
       "application/json"},
  };
  for (const auto& cs : cases) {
    auto got = GetFromRawServer(cs.answer);
    ASSERT_TRUE(got) << cs.name << ": " << got.error().Message();
    EXPECT_EQ(got->code, 200) << cs.name;
    EXPECT_EQ(got->body, "{}") << cs.name;
    EXPECT_EQ(got->content_type, cs.want) << cs.name;
  }
}

// The body as sent, whatever the head says of its length: the length only sizes the buffer.
// A head promising more than arrives fails the request; one promising less ends the body there;
// one beyond the cap or absent changes nothing.
TEST(RestClientHead, BodyLengthIsOnlyAHint) {
  const std::string big(300000, 'x');
  struct Case {
    std::string name, answer;
    bool ok;
    std::string want;
  } cases[] = {
      {"exact", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + big, true, big},
      {"promises more", "HTTP/1.1 200 OK\r\nContent-Length: 300001\r\nConnection: close\r\n\r\n" + big,
       false, ""},
      {"promises less", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + big, true,
       big.substr(0, 5)},
      {"beyond the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\nConnection: close\r\n\r\n" + big, false, ""},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, true, big},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n493e0\r\n" +
                      big + "\r\n0\r\n\r\n",
       true, big},
  };
  for (const auto& cs : cases) {
    auto got = GetFromRawServer(cs.answer);
    ASSERT_EQ(bool(got), cs.ok) << cs.name << ": " << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(got->body, cs.want) << cs.name;
    }
  }
}

// A length at the cap that the process has no room for is a failed request, not a crash: here
// the address space ends some 48 MiB above what the process holds.
TEST(RestClientHead, BodyLengthBeyondTheAddressSpaceFailsTheRequestOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * std::size_t(::sysconf(_SC_PAGESIZE)) + (std::size_t{48} << 20);
        // A sanitizer's own allocations need more room than the limit leaves, and the address
        // sanitizer's allocator ends the process when it finds none: there the call runs
        // without the limit (and fails at the body's end instead).
        if (platform::testing::BoundHolds("a limit on the address space") && ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        auto got = GetFromRawServer(
            "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\nConnection: close\r\n\r\n0123456789");
        std::_Exit(!got && got.error().Message().find("/version") != std::string::npos ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RestClientNew, RateLimitAndConfigurationChecks) {
  struct Case {
    double qps;
    int burst;
    double want_qps;
    int want_burst;  // 0: no limiter
  } cases[] = {{0, 0, 5, 10}, {200, 200, 200, 200}, {-1, 0, 0, 0}};
  for (const auto& c : cases) {
    auto client = RestClient::New({.host = "https://127.0.0.1:1", .qps = c.qps, .burst = c.burst});
    ASSERT_TRUE(client);
    if (c.want_burst == 0) {
      EXPECT_EQ((*client)->rate_limiter(), nullptr);
    } else {
      ASSERT_NE((*client)->rate_limiter(), nullptr);
      EXPECT_EQ((*client)->rate_limiter()->qps(), c.want_qps);
      EXPECT_EQ((*client)->rate_limiter()->burst(), c.want_burst);
    }
  }
  auto insecure =
      RestClient::New({.host = "https://x", .tls = {.insecure = true, .ca_data = "CA"}});
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().Message(),
            "specifying a root certificates file with the insecure flag is not allowed");
  auto missing = RestClient::New({.host = "https://x", .tls = {.ca_file = "/no/ca.crt"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /no/ca.crt: no such file or directory");
}

TEST_F(RestClientTest, AnswerBodiesAreBounded) {
  auto c = Client(StandinAuth::kToken);
  ASSERT_TRUE(c);
  const std::string over = "Get \"" + standin_->url() +
                           "/version\": the answer's body is larger than 67108864 bytes";
  struct Case {
    std::string name;
    testing::FailureRule rule;
    std::string want;
  } cases[] = {
      {"endless answer", {.code = 200, .message = std::string(1 << 16, ' '), .raw = true, .endless = true}, over},
      {"endless error", {.code = 500, .message = std::string(1 << 16, 'x'), .raw = true, .endless = true}, over},
      {"one byte over", {.code = 200, .message = std::string(kMaxResponseBodyBytes + 1, ' '), .raw = true}, over},
      {"a header line past libcurl's bound", {.code = 302, .location = "/" + std::string(curl::kMaxHeaderLine, 'l')},
       "Get \"" + standin_->url() + "/version\": a line of the answer's header is larger than 102400 bytes"},
  };
  for (const auto& cs : cases) {
    testing::FailureRule rule = cs.rule;
    rule.path_prefix = "/version";
    standin_->AddFailure(std::move(rule));
    auto start = std::chrono::steady_clock::now();
    auto got = (*c)->GetPath("/version");
    ASSERT_FALSE(got) << cs.name;
    EXPECT_EQ(got.error().Message(), cs.want) << cs.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << cs.name;
  }
  // The client goes on working.
  auto version = (*c)->GetPath("/version");
  EXPECT_TRUE(version) << version.error().Message();
}

TEST_F(RestClientTest, CertificateFilesAreReadOnceAndBounded) {
  // The files are read when the client is made: replacing them by a FIFO afterwards (which the
  // TLS library would block on, or a certificate it would trust) changes nothing.
  std::string ca_file = WriteFile("ca.crt", standin_->pki().ca().cert_pem);
  std::string cert_file = WriteFile("client.crt", standin_->client_cert().cert_pem);
  std::string key_file = WriteFile("client.key", standin_->client_cert().key_pem);
  auto client = Client(StandinAuth::kClientCert, [&](Config& c) {
    c.clusters["standin"].certificate_authority_data.clear();
    c.clusters["standin"].certificate_authority = ca_file;
    c.users["standin-user"] = AuthInfo{.client_certificate = cert_file, .client_key = key_file};
  });
  ASSERT_TRUE(client) << client.error().Message();
  for (const auto& f : {ca_file, cert_file, key_file}) {
    fs::remove(f);
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  }
  auto got = (*client)->GetPath("/version");
  EXPECT_TRUE(got) << got.error().Message();

  const std::string big = (fs::path(dir_) / "big.pem").string();
  std::ofstream(big).close();
  fs::resize_file(big, kMaxConfigFileBytes + 1);  // sparse: costs no disk
  const std::string too_large =
      "read " + big + ": file too large (more than " + std::to_string(kMaxConfigFileBytes) + " bytes)";
  struct Case {
    std::string name;
    TlsConfig tls;
    std::string want;
  } cases[] = {
      {"authority over the bound", {.ca_file = big}, too_large},
      {"certificate over the bound", {.cert_file = big, .key_data = "K"}, too_large},
      {"key that is a FIFO", {.cert_data = "C", .key_file = key_file},
       "open " + key_file + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = RestClient::New({.host = "https://x", .tls = c.tls});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://10.0.0.1:6443", "https://10.0.0.1:6443"},
      {"https://admin:pa55@10.0.0.1:6443/prefix", "https://admin:***@10.0.0.1:6443/prefix"},
      {"https://admin:p@ss:w@rd@host", "https://admin:***@host"},
      {"https://admin@host", "https://admin@host"},
      {"https://:pa55@host", "https://:***@host"},
      {"https://host/path@with:colon", "https://host/path@with:colon"},
      {"https://host?q=a:b@c", "https://host?q=a:b@c"},
      {"https://u:p@[::1]:6443", "https://u:***@[::1]:6443"},
      {"u:p@host:6443", "u:***@host:6443"},
      {"u:p@host:6443/x://y", "u:***@host:6443/x://y"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(ResourcePath, Shapes) {
  struct Case {
    ResourceRef ref;
    std::string want;
  } cases[] = {
      {{{"", "v1", "pods"}, "", "", ""}, "/api/v1/pods"},
      {{{"", "v1", "pods"}, "ns", "p", "status"}, "/api/v1/namespaces/ns/pods/p/status"},
      {{{"", "v1", "namespaces"}, "ns", "ns", ""}, "/api/v1/namespaces/ns"},
      {{{"run.test", "v1alpha3", "kubernetesreleases"}, "", "v1.30", ""},
       "/apis/run.test/v1alpha3/kubernetesreleases/v1.30"},
      // What a segment may hold beyond a name's usual letters is escaped, never read as a query,
      // a fragment or another segment.
      {{{"", "v1", "pods"}, "a b", "a?watch=true", ""},
       "/api/v1/namespaces/a%20b/pods/a%3Fwatch=true"},
      {{{"", "v1", "pods"}, "", "x#y;z,\\\x1b", ""}, "/api/v1/pods/x%23y%3Bz%2C%5C%1B"},
      {{{"", "v1", "pods"}, "", "...", ""}, "/api/v1/pods/..."},
  };
  for (const auto& c : cases) {
    auto got = ResourcePath(c.ref);
    ASSERT_TRUE(got) << c.want << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Every part of a path that could name another path is refused with the part's name, whichever
// part it is: the name, the namespace, and the group, version, resource and subresource that
// discovery answers bring.
TEST(ResourcePath, RefusesSegmentsThatLeaveTheResource) {
  struct Case {
    ResourceRef ref;
    std::string want;
  } cases[] = {
      {{{"", "v1", "pods"}, "", ".", ""}, R"(invalid resource name ".": may not be '.')"},
      {{{"", "v1", "pods"}, "", "..", ""}, R"(invalid resource name "..": may not be '..')"},
      {{{"", "v1", "pods"}, "", "../../../../api/v1/namespaces/kube-system/secrets/x", ""},
       R"(invalid resource name "../../../../api/v1/namespaces/kube-system/secrets/x": may not contain '/')"},
      {{{"", "v1", "pods"}, "", "a%2Fb", ""},
       R"(invalid resource name "a%2Fb": may not contain '%')"},
      {{{"", "v1", "pods"}, "..", "p", ""}, R"(invalid namespace "..": may not be '..')"},
      {{{"", "v1", "pods"}, "kube-system/secrets", "p", ""},
       R"(invalid namespace "kube-system/secrets": may not contain '/')"},
      {{{"", "v1", "pods"}, "", "p", "../exec"},
       R"(invalid subresource "../exec": may not contain '/')"},
      {{{"", "v1", ".."}, "", "p", ""}, R"(invalid resource "..": may not be '..')"},
      {{{"", "v1", ""}, "", "p", ""}, "resource may not be empty"},
      {{{"g/../..", "v1", "pods"}, "", "", ""}, R"(invalid group "g/../..": may not contain '/')"},
      {{{"g", "%2e%2e", "pods"}, "", "", ""}, R"(invalid version "%2e%2e": may not contain '%')"},
      {{{"", "", "pods"}, "", "", ""}, "version may not be empty"},
  };
  for (const auto& c : cases) {
    auto got = ResourcePath(c.ref);
    ASSERT_FALSE(got) << c.want << ": " << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Through the client: a refused name sends nothing; an escaped one reaches the server as one
// segment of the resource's path, with no query; an object verb without a name is refused
// instead of reaching the collection.
TEST_F(RestClientTest, NamesStayInsideTheirResource) {
  auto c = Client(StandinAuth::kToken);
  ASSERT_TRUE(c);
  RestClient& rest = **c;
  const json patch = json::object();
  for (const std::string name :
       {"", ".", "..", "../../../../api/v1/namespaces/kube-system/secrets/x", "a%2Fb"}) {
    SCOPED_TRACE(name);
    standin_->ClearRequests();
    ResourceRef ref{kWidgets, "default", name, ""};
    for (auto got : {rest.Get(ref), rest.Update(ref, Widget("w1", "default", "red")),
                     rest.Patch(ref, PatchType::kMergePatch, "{}"), rest.Delete(ref)}) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(name.empty() ? "resource name may not be empty"
                                                                 : "invalid resource name "))
          << got.error().Message();
    }
    ASSERT_FALSE(rest.List({kWidgets, name.empty() ? "." : name, "", ""}));
    EXPECT_TRUE(standin_->Requests().empty());
  }
  for (const std::string name : {"a?watch=true", "a#b", "a b"}) {
    SCOPED_TRACE(name);
    standin_->ClearRequests();
    auto got = rest.Get({kWidgets, "default", name, ""});
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsNotFound(got.error())) << got.error().Message();
    auto seen = standin_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/apis/example.test/v1/namespaces/default/widgets/" + name);
    EXPECT_EQ(seen[0].query, "");
  }
}

// A request ends by the deadline of the scope it is sent in, for a server that takes the request
// and never answers as for one that sends its head and then a byte now and then; the scope's end
// gives the client's own time-out back.
TEST_F(RestClientTest, ARequestEndsByTheDeadlineOfItsScope) {
  standin_->AddFailure({.path_prefix = "/hang", .times = 100, .hang = true});
  standin_->AddFailure({.path_prefix = "/drip",
                        .times = 100,
                        .code = 200,
                        .message = " ",
                        .raw = true,
                        .endless = true,
                        .drip = std::chrono::milliseconds(100)});
  auto c = Client(StandinAuth::kToken);
  ASSERT_TRUE(c);
  for (const char* path : {"/hang", "/drip"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    errors::Result<json> got = json();
    {
      RequestDeadlineScope outer(start + std::chrono::seconds(30));
      RequestDeadlineScope scope(start + std::chrono::milliseconds(500));
      RequestDeadlineScope later(start + std::chrono::seconds(20));  // an inner scope never extends
      got = (*c)->GetPath(path);
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("(Client.Timeout exceeded)"), std::string::npos)
        << got.error().Message();
    EXPECT_GE(took, std::chrono::milliseconds(450));
    // The client's own time-out would end it at 10 s, the other scopes at 20 s and 30 s.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_FALSE(CurrentRequestDeadline());
  }
  // A poll with a time-out is such a scope around each of its checks: the hanging request of its
  // first check ends when the poll does, and the poll with it.
  auto start = std::chrono::steady_clock::now();
  std::string last;
  auto st = PollImmediate(std::chrono::milliseconds(100), std::chrono::milliseconds(600),
                          [&]() -> errors::Result<bool> {
                            auto got = (*c)->GetPath("/hang");
                            if (!got) last = got.error().Message();
                            return bool(got);
                          });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_NE(last.find("(Client.Timeout exceeded)"), std::string::npos) << last;
  // The hanging request alone, not ended by the poll, would take the client's 10 s.
  EXPECT_LT(took, std::chrono::seconds(8));
}

}  // namespace
}  // namespace platform::kube

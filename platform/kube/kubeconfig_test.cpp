/*
 * Tests how kubeconfig files become client settings: parsing text, merging files by the loading
 * rules, writing back, and turning the chosen context into a REST configuration or a plug-in's
 * credential. Each test builds its input inline or in a temporary directory of its own and
 * compares results and error texts with exact values or prefixes, so a change of wording in an
 * error breaks tests here. The client tests start from one valid configuration and alter it case
 * by case. The plug-in tests run real shell scripts, which count their runs in a file so that
 * caching can be seen from outside.
 */
#include "platform/kube/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/kube/client_config.h"
#include "platform/kube/exec_credential.h"
#include "platform/testing/bounds.h"
#include "platform/testing/hostile_yaml.h"
#include "platform/testing/testing.h"

namespace platform::kube {
namespace {

using ::platform::testing::ScopedEnv;

namespace fs = std::filesystem;

// Owns a fresh directory for the lifetime of the object and removes it with everything in it at
// the end. Paths handed out are plain strings, so they must not be used after the object is gone.
// Do not copy an instance: both copies would delete the same directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "kubeconfig-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Creates or overwrites a file and returns its full path. The default mode is read and write for
  // the owner; scripts that are to be executed must pass a mode with the execute bit.
  std::string Write(const std::string& name, const std::string& text,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
    fs::path p = fs::path(path_) / name;
    // The name may hold subdirectories, as in "conf/kubeconfig", and an ofstream does not create
    // them.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
    // script still open for writing could fail to execute on Linux, and a reader could see it
    // incomplete.
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  }
  // Builds a path without creating anything, which is how the tests name missing files. An empty
  // name gives the directory itself with a trailing slash.
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};


// Shares the cluster name "shared" and the user name "alice" with kFileB but gives them other
// values, so a merge shows which file won. "only-a" and context "a" exist here alone.
constexpr char kFileA[] = R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: shared
  cluster:
    server: https://a.example:6443
- name: only-a
  cluster:
    server: https://only-a.example
users:
- name: alice
  user:
    token: token-a
contexts:
- name: a
  context:
    cluster: shared
    user: alice
    namespace: team-a
)";

// Context "b" refers to user "alice", which kFileA also defines. Merging goes by name, so with
// kFileA first this context ends up with token-a.
constexpr char kFileB[] = R"(apiVersion: v1
kind: Config
current-context: b
clusters:
- name: shared
  cluster:
    server: https://b.example:6443
- name: only-b
  cluster:
    server: https://only-b.example
users:
- name: alice
  user:
    token: token-b
contexts:
- name: b
  context:
    cluster: only-b
    user: alice
)";

TEST(LoadingRules, MergesFilesFirstWinsAndSkipsMissingOnes) {
  TempDir dir;
  std::string a = dir.Write("a.yaml", kFileA), b = dir.Write("b.yaml", kFileB);
  // The missing file stands first, so the test also shows that skipping it neither ends the merge
  // nor claims the current context.
  LoadingRules rules{.explicit_path = "", .precedence = {dir.Path("missing"), a, b}};
  auto c = rules.Load();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->current_context, "a");
  EXPECT_EQ(c->clusters.at("shared").server, "https://a.example:6443");
  EXPECT_EQ(c->clusters.at("only-b").server, "https://only-b.example");
  EXPECT_EQ(c->users.at("alice").token, "token-a");
  // Contexts "a" and "b" have different names, so the merge keeps both: entries are united by
  // name, and a later file still adds what the earlier ones lack.
  EXPECT_EQ(c->contexts.size(), 2u);
  // The origin is recorded for each entry, not for the merged whole: this cluster comes from the
  // second existing file although the first one set the current context.
  EXPECT_EQ(c->clusters.at("only-b").location_of_origin, b);

  // Reversed order: the other file wins everything it shares.
  rules.precedence = {b, a};
  c = rules.Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->current_context, "b");
  EXPECT_EQ(c->clusters.at("shared").server, "https://b.example:6443");
  EXPECT_EQ(c->users.at("alice").token, "token-b");
}

// Checks the failures of Load: a missing explicit file, a file in the list that does not parse,
// and a directory given as a file.
TEST(LoadingRules, ExplicitPathMustExistAndBrokenFilesAreNamed) {
  TempDir dir;
  std::string a = dir.Write("a.yaml", kFileA);
  std::string broken = dir.Write("broken.yaml", "clusters: [\n");

  // The precedence list holds a good file, yet Load must fail: an explicit path is read alone and
  // does not fall back to the list.
  LoadingRules rules{.explicit_path = dir.Path("nope"), .precedence = {a}};
  auto c = rules.Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "stat " + dir.Path("nope") + ": no such file or directory");

  // The good file comes first and parses, but one broken file later in the list still fails the
  // whole load. Only missing files are skipped.
  rules = {.explicit_path = "", .precedence = {a, broken}};
  c = rules.Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(
      c.error().Message().starts_with("error loading config file \"" + broken + "\": yaml: line"))
      << c.error().Message();

  // Path("") names the temporary directory, which exists, so the failure comes from reading it and
  // carries the loading prefix that a missing explicit path does not get.
  rules = {.explicit_path = dir.Path(""), .precedence = {}};
  c = rules.Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "error loading config file \"" + dir.Path("") + "\": read " +
                                     dir.Path("") + ": is a directory");

  // Nothing to read is an empty configuration, not an error.
  rules = {.explicit_path = "", .precedence = {dir.Path("x"), dir.Path("y")}};
  c = rules.Load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->contexts.empty());
}

// Files made to exhaust the reader fail promptly within memory near their size, naming the
// file; a FIFO, a device or an oversized file is refused before it is read.
TEST(LoadingRules, HostileFilesAreRefused) {
  TempDir dir;
  for (const auto& h : platform::testing::HostileYAMLDocuments("clusters")) {
    SCOPED_TRACE(h.label);
    const std::string path = dir.Write("hostile.yaml", h.text);
    const LoadingRules rules{.explicit_path = path, .precedence = {}};
    // The load goes through RunInChild because its result carries a peak memory figure for the
    // check below. The lambda folds its checks into one bool: the load failed, the message names
    // the file, and it contains the cause expected for this document.
    auto run = platform::testing::RunInChild([&] {
      auto c = rules.Load();
      return !c &&
             c.error().Message().starts_with("error loading config file \"" + path + "\": yaml: ") &&
             c.error().Message().find(h.error) != std::string::npos;
    });
    // The streamed message is evaluated only when the expectation fails, so the second load in
    // this process costs nothing on a passing run.
    EXPECT_TRUE(run.ok) << rules.Load().error().Message();
    // A sanitizer's shadow memory alone is beyond the bound.
    if (platform::testing::BoundHolds("peak memory")) {
      // The bound grows with the input: ten times the text plus 64 MiB for the process itself, so
      // a 1 MiB document may peak below 74 MiB.
      EXPECT_LT(run.peak_bytes, static_cast<long long>(10 * h.text.size() + (64 << 20)));
    }
  }
  // Taking the parent of a made-up child gives the directory without the trailing slash that
  // Path("") would leave.
  const std::string root = fs::path(dir.Path("x")).parent_path().string();
  for (const auto& [path, cause] : platform::testing::RefusedFiles(root, kMaxKubeconfigBytes)) {
    auto c = LoadingRules{.explicit_path = path, .precedence = {}}.Load();
    ASSERT_FALSE(c.has_value()) << path;
    EXPECT_EQ(c.error().Message(), "error loading config file \"" + path + "\": " + cause);
  }
}

// Covers YAML's "<<" key: the cluster's own server beats the merged one, while the insecure flag,
// which it does not set itself, comes from the base mapping.
TEST(ParseKubeconfig, MergeKeysAreHonoured) {
  auto c = ParseKubeconfig(
      "x-cluster: &base {server: https://one.example, insecure-skip-tls-verify: true}\n"
      "clusters:\n"
      "- name: one\n"
      "  cluster:\n"
      "    <<: *base\n"
      "    server: https://two.example\n");
  ASSERT_TRUE(c) << c.error().Message();
  // The count is asserted first because operator[] would insert an empty cluster for a missing
  // name and hide the reason for a failure.
  ASSERT_EQ(c->clusters.count("one"), 1u);
  EXPECT_EQ(c->clusters["one"].server, "https://two.example");
  EXPECT_TRUE(c->clusters["one"].insecure_skip_tls_verify);

  // A merged mapping that gives a key twice brings its last value.
  auto twice = ParseKubeconfig(
      "x-cluster: &base {server: https://one.example, server: https://two.example}\n"
      "clusters:\n"
      "- name: one\n"
      "  cluster:\n"
      "    <<: *base\n");
  ASSERT_TRUE(twice) << twice.error().Message();
  // The second of the two values is expected here. A key repeated directly inside a cluster
  // behaves the other way round and keeps its first value, as the next test shows.
  EXPECT_EQ(twice->clusters["one"].server, "https://two.example");
}

// Fields read the text a scalar was written with, whatever type a YAML reader would give it;
// a null or missing field is empty; of a key given twice, the first value counts.
TEST(ParseKubeconfig, FieldsReadTheScalarsText) {
  auto c = ParseKubeconfig(
      "t: &tok 0x1F\n"
      "clusters:\n"
      "- name: 1.10\n"
      "  cluster:\n"
      "    server: https://first\n"
      "    server: https://second\n"
      "    \"tls-server-name\": 'null'\n"
      "    proxy-url: ~\n"
      "    insecure-skip-tls-verify: \"Yes\"\n"
      "    disable-compression: OFF\n"
      "- name: \"\"\n"
      "- name: yes\n"
      "  cluster:\n"
      "users:\n"
      "- name: u\n"
      "  user:\n"
      "    token: *tok\n"
      "    username: 007\n"
      "    password: !!str true\n"
      "    auth-provider: oidc\n"
      "    exec:\n"
      "      command: c\n"
      "      args: [1e3, null, {a: b}, ~, '']\n"
      "      provideClusterInfo: n\n");
  ASSERT_TRUE(c) << c.error().Message();
  // The name stays "1.10". Read as a number it would turn into 1.1, and the contexts that name
  // this cluster would not find it.
  const Cluster& cl = c->clusters.at("1.10");
  EXPECT_EQ(cl.server, "https://first");
  // Quotes make 'null' an ordinary string, whereas the bare ~ of proxy-url below counts as null
  // and leaves the field empty.
  EXPECT_EQ(cl.tls_server_name, "null");
  EXPECT_EQ(cl.proxy_url, "");
  EXPECT_TRUE(cl.insecure_skip_tls_verify);
  EXPECT_FALSE(cl.disable_compression);
  // An entry named "" with no cluster body is accepted and stored under the empty key; the entry
  // "yes", whose body is null, likewise gets a default Cluster.
  EXPECT_EQ(c->clusters.count(""), 1u);
  EXPECT_EQ(c->clusters.at("yes").server, "");
  const AuthInfo& u = c->users.at("u");
  // An alias yields the text of its anchor as written, so 0x1F is not converted to 31; in the same
  // way 007 keeps its zeros.
  EXPECT_EQ(u.token, "0x1F");
  EXPECT_EQ(u.username, "007");
  EXPECT_EQ(u.password, "true");
  // A scalar where auth-provider expects a mapping is ignored, unlike exec, for which
  // MalformedInput expects an error.
  EXPECT_EQ(u.auth_provider, "");
  ASSERT_TRUE(u.exec);
  // Null items and the nested mapping become empty strings instead of being dropped, so five items
  // give five arguments and each keeps its position.
  EXPECT_EQ(u.exec->args, (std::vector<std::string>{"1e3", "", "", "", ""}));
  EXPECT_FALSE(u.exec->provide_cluster_info);

  // The same in a file of the common shape, which is read without the YAML parser.
  auto plain = ParseKubeconfig(
      "current-context: null\n"
      "clusters:\n"
      "- name: c\n"
      "  cluster:\n"
      "    server: NULL\n"
      "    server: https://second\n"
      "    tls-server-name: Null\n"
      "    proxy-url: nULL\n");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->current_context, "");
  const Cluster& pc = plain->clusters.at("c");
  // The first server value is a null and still counts as the one given, so the second value does
  // not fill the gap.
  EXPECT_EQ(pc.server, "");
  EXPECT_EQ(pc.tls_server_name, "");
  // The spellings null, Null and NULL are nulls, but nULL is not one of them and stays as text.
  // Both ways of reading must agree on this.
  EXPECT_EQ(pc.proxy_url, "nULL");
}

TEST(DefaultLoadingRules, KubeconfigListAndHomeFallback) {
  TempDir dir;
  std::string second = dir.Write("second", kFileB);
  // An absent kubeconfig value stands for an unset variable and is passed to ScopedEnv as a null
  // pointer. In the last case the list splits into empty entries and the same path twice, leaving
  // one path.
  struct Case {
    std::string name;
    std::optional<std::string> kubeconfig;
    std::vector<std::string> want_precedence;
    std::string want_default;
  } cases[] = {
      {"unset: the file under the home directory",
       std::nullopt,
       {dir.Path("home/.kube/config")},
       dir.Path("home/.kube/config")},
      {"first missing: the first existing one",
       dir.Path("first") + ":" + second,
       {dir.Path("first"), second},
       second},
      {"none exists: the first entry",
       dir.Path("first") + ":" + dir.Path("third"),
       {dir.Path("first"), dir.Path("third")},
       dir.Path("first")},
      {"empty entries and duplicates dropped",
       "::" + second + "::" + second + ":",
       {second},
       second},
  };
  // The directory "home" is not created, so the first case also shows that the fallback path is
  // returned although no file exists there.
  ScopedEnv home("HOME", dir.Path("home").c_str());
  for (const auto& c : cases) {
    ScopedEnv env("KUBECONFIG", c.kubeconfig ? c.kubeconfig->c_str() : nullptr);
    LoadingRules rules = DefaultLoadingRules();
    EXPECT_EQ(rules.precedence, c.want_precedence) << c.name;
    EXPECT_EQ(DefaultKubeconfigPath(), c.want_default) << c.name;
  }
}

// None of the files named in the text exist, and loading still succeeds: paths are rewritten here,
// not opened.
TEST(LoadKubeconfigFile, ResolvesRelativePathsAgainstTheFilesDirectory) {
  TempDir dir;
  std::string path = dir.Write("conf/kubeconfig", R"(
clusters:
- name: c
  cluster:
    server: https://x
    certificate-authority: ca.crt
users:
- name: files
  user:
    client-certificate: ../certs/client.crt
    client-key: /abs/client.key
    tokenFile: token
- name: plugin-path
  user:
    exec: {command: ./bin/plugin, apiVersion: client.authentication.k8s.io/v1beta1}
- name: plugin-on-path
  user:
    exec: {command: plugin, apiVersion: client.authentication.k8s.io/v1beta1}
)");
  auto c = LoadKubeconfigFile(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->clusters.at("c").certificate_authority, dir.Path("conf/ca.crt"));
  // The path is normalised as well as joined: conf/../certs/client.crt becomes certs/client.crt.
  EXPECT_EQ(c->users.at("files").client_certificate, dir.Path("certs/client.crt"));
  EXPECT_EQ(c->users.at("files").client_key, "/abs/client.key");
  EXPECT_EQ(c->users.at("files").token_file, dir.Path("conf/token"));
  EXPECT_EQ(c->users.at("plugin-path").exec->command, dir.Path("conf/bin/plugin"));
  // A command without a slash is left alone so that it can be looked up on PATH. Joining it with
  // the directory would point to a program that is not there; "./bin/plugin" has a slash and is
  // resolved.
  EXPECT_EQ(c->users.at("plugin-on-path").exec->command, "plugin");
}

// Reads a configuration using block and flow style, then checks that writing and reading it again
// loses nothing.
TEST(ParseKubeconfig, ReadsEveryFieldAndWritesThemBack) {
  constexpr char kText[] = R"(
current-context: ctx
clusters:
- name: c
  cluster:
    server: https://10.0.0.1:6443
    tls-server-name: api.internal
    certificate-authority-data: Q0EtUEVN
    proxy-url: http://proxy:3128
- name: insecure
  cluster: {server: "https://y", insecure-skip-tls-verify: true}
users:
- name: u
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
    username: admin
    password: "s3cret"
    exec:
      command: get-token
      args: [--cluster, c]
      env: [{name: A, value: "1"}]
      apiVersion: client.authentication.k8s.io/v1
      interactiveMode: Never
      provideClusterInfo: true
      installHint: install get-token
contexts:
- name: ctx
  context: {cluster: c, user: u, namespace: ns1}
)";
  auto c = ParseKubeconfig(kText);
  ASSERT_TRUE(c) << c.error().Message();
  const Cluster& cl = c->clusters.at("c");
  EXPECT_EQ(cl.server, "https://10.0.0.1:6443");
  EXPECT_EQ(cl.tls_server_name, "api.internal");
  // The "-data" fields hold decoded bytes in memory; WriteKubeconfig encodes them again, which the
  // round trip below relies on.
  EXPECT_EQ(cl.certificate_authority_data, "CA-PEM");
  EXPECT_EQ(cl.proxy_url, "http://proxy:3128");
  EXPECT_TRUE(c->clusters.at("insecure").insecure_skip_tls_verify);
  const AuthInfo& u = c->users.at("u");
  EXPECT_EQ(u.client_certificate_data, "CERT");
  EXPECT_EQ(u.client_key_data, "KEY");
  EXPECT_EQ(u.password, "s3cret");
  ASSERT_TRUE(u.exec);
  EXPECT_EQ(u.exec->args, (std::vector<std::string>{"--cluster", "c"}));
  EXPECT_EQ(u.exec->env.at(0).value, "1");
  EXPECT_TRUE(u.exec->provide_cluster_info);
  EXPECT_EQ(c->contexts.at("ctx").namespace_, "ns1");

  auto again = ParseKubeconfig(WriteKubeconfig(*c));
  ASSERT_TRUE(again) << again.error().Message();
  // Config has no equality operator, so the written texts are compared. A field the writer left
  // out would be absent from both texts and go unnoticed, which is why the key and the install
  // hint are also checked on their own.
  EXPECT_EQ(WriteKubeconfig(*again), WriteKubeconfig(*c));
  EXPECT_EQ(again->users.at("u").client_key_data, "KEY");
  EXPECT_EQ(again->users.at("u").exec->install_hint, "install get-token");
}

TEST(ParseKubeconfig, MalformedInput) {
  // The wanted text is a prefix of the message, so the cases can leave out details such as the
  // parser's own wording. Note that yEs is refused as a boolean although Yes is accepted in the
  // test above.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"clusters: [", "yaml: line"},
      {"- just a list", "kubeconfig must be a mapping"},
      {"clusters: {a: b}", "kubeconfig: field clusters must be a list"},
      {"clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: maybe}",
       "cluster \"c\": field insecure-skip-tls-verify must be a boolean"},
      {"clusters:\n- name: c\n  cluster: {certificate-authority-data: \"!!notbase64\"}",
       "cluster \"c\": field certificate-authority-data: illegal base64 data"},
      {"clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: yEs}",
       "cluster \"c\": field insecure-skip-tls-verify must be a boolean"},
      {"clusters:\n- name: c\n  cluster: {server: [a]}", "cluster \"c\": field server must be a string"},
      {"clusters:\n- name: {a: b}\n  cluster: {}", "clusters: field name must be a string"},
      {"clusters:\n- c", "clusters: field entry must be a mapping"},
      {"clusters:\n- name: c\n  cluster: [x]", "clusters \"c\": field cluster must be a mapping"},
      {"users:\n- name: u\n  user: {exec: x}", "user \"u\": field exec must be a mapping"},
      {"users:\n- name: u\n  user: {exec: {args: x}}", "user \"u\" exec: field args must be a list"},
      {"users:\n- name: u\n  user: {exec: {env: [x]}}", "user \"u\" exec: field env must be a list of name/value pairs"},
      {"x: &a [*a]", "yaml: line"},
      {"a: 1\n? [k]\n: v", "yaml: line 2: mapping keys must be scalars"},
      {"m:\n  <<: 5\n", "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"x", "kubeconfig must be a mapping"},
  };
  for (const auto& c : cases) {
    auto r = ParseKubeconfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  // A document with no content or only a null is an empty configuration, while a bare scalar such
  // as "x" is an error in the table above.
  for (const char* empty_text : {"", "~", "# nothing\n", "---\n"}) {
    auto empty = ParseKubeconfig(empty_text);
    ASSERT_TRUE(empty) << empty_text;
    EXPECT_TRUE(empty->clusters.empty());
  }
}

// Supplies a valid configuration with one cluster, one token user and two contexts. Tests take a
// fresh copy from Base and change it, so one case cannot affect the next.
class ClientConfigTest : public ::testing::Test {
 protected:
  Config Base() {
    Config c;
    c.current_context = "main";
    c.clusters["c"] = Cluster{.server = "https://10.0.0.1:6443"};
    c.users["u"] = AuthInfo{.token = "tok"};
    // The initialisers go by position: cluster, user, namespace, origin. "main" has no namespace
    // and "other" has "apps", which gives the selection test both situations.
    c.contexts["main"] = Context{"c", "u", "", ""};
    c.contexts["other"] = Context{"c", "u", "apps", ""};
    return c;
  }
  TempDir dir_;
};

TEST_F(ClientConfigTest, ContextAndNamespaceSelection) {
  struct Case {
    std::string name;
    ConfigOverrides overrides;
    std::string want_context, want_namespace;
  } cases[] = {
      {"current context without namespace", {}, "main", "default"},
      {"context override with namespace", {.context = "other", .namespace_ = ""}, "other", "apps"},
      {"namespace override wins", {.context = "other", .namespace_ = "x"}, "other", "x"},
  };
  // The namespace comes from the override if set, else from the chosen context, else it is
  // "default". An empty override counts as not set, so context "other" with an empty namespace
  // override gives "apps".
  for (const auto& c : cases) {
    ClientConfig cc(Base(), c.overrides);
    EXPECT_EQ(cc.ContextName(), c.want_context) << c.name;
    auto ns = cc.Namespace();
    ASSERT_TRUE(ns) << c.name;
    EXPECT_EQ(*ns, c.want_namespace) << c.name;
    auto rc = cc.ToRestConfig();
    ASSERT_TRUE(rc) << c.name << ": " << rc.error().Message();
    EXPECT_EQ(rc->host, "https://10.0.0.1:6443");
    EXPECT_EQ(rc->bearer_token, "tok");
  }
  // An unknown context makes Namespace fail too; falling back to "default" would let a mistyped
  // context act on the wrong namespace.
  auto missing = ClientConfig(Base(), {.context = "nope", .namespace_ = ""}).Namespace();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "invalid configuration: context was not found for specified context: nope");
}

TEST_F(ClientConfigTest, DataFieldsWinOverFilesAndServerGetsAScheme) {
  Config c = Base();
  std::string ca = dir_.Write("ca.crt", "FILE-CA");
  c.clusters["c"] = Cluster{.server = "10.0.0.1:6443/",
                            .tls_server_name = "api",
                            .certificate_authority = ca,
                            .certificate_authority_data = "DATA-CA"};
  // Data is given for the certificate but not for the key, so the choice between data and file
  // must be made for each field separately: the certificate comes from data, the key from its
  // file.
  c.users["u"] = AuthInfo{.client_certificate = dir_.Write("c.crt", "C"),
                          .client_certificate_data = "CERT",
                          .client_key = dir_.Write("c.key", "K"),
                          .client_key_data = ""};
  auto rc = ClientConfig(c).ToRestConfig();
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->host, "https://10.0.0.1:6443");
  EXPECT_EQ(rc->tls.server_name, "api");
  EXPECT_EQ(rc->tls.ca_data, "DATA-CA");
  // The file fields are emptied when data wins, so that whoever uses the result finds one source
  // and need not know the precedence.
  EXPECT_EQ(rc->tls.ca_file, "");
  EXPECT_EQ(rc->tls.cert_data, "CERT");
  EXPECT_EQ(rc->tls.cert_file, "");
  EXPECT_EQ(rc->tls.key_file, dir_.Path("c.key"));
}

TEST_F(ClientConfigTest, InvalidConfigurations) {
  const std::string fifo = dir_.Path("token-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit: 8388609 bytes against the 8388608 named in the expected message.
  const std::string big = dir_.Write("big-token", "");
  std::filesystem::resize_file(big, kMaxConfigFileBytes + 1);  // sparse: costs no disk
  // The edit is applied to a new Base, and the wanted text must match the whole message, including
  // the brackets and commas that join several problems.
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    ConfigOverrides overrides;
    std::string want;
  } cases[] = {
      {"nothing at all",
       [](Config& c) { c = Config{}; },
       {},
       "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
       "environment variable"},
      {"no current context",
       [](Config& c) { c.current_context.clear(); },
       {},
       "invalid configuration: current-context is not set"},
      {"unknown context",
       [](Config&) {},
       {.context = "gone", .namespace_ = ""},
       "invalid configuration: context was not found for specified context: gone"},
      {"unknown cluster and user",
       [](Config& c) {
         // Both names are unknown, which shows that validation collects the problems and reports
         // them together instead of stopping at the cluster.
         c.contexts["main"] = Context{"nc", "nu", "", ""};
       },
       {},
       "invalid configuration: [cluster \"nc\" was not found for context \"main\", user \"nu\" was "
       "not found for "
       "context \"main\"]"},
      {"no server",
       [](Config& c) { c.clusters["c"].server.clear(); },
       {},
       "invalid configuration: no server found for cluster \"c\""},
      {"two authentication methods",
       [](Config& c) { c.users["u"].username = "admin"; },
       {},
       "invalid configuration: more than one authentication method found for u; found [token "
       "basicAuth], only one "
       "is allowed"},
      {"certificate without key",
       [](Config& c) { c.users["u"].client_certificate_data = "CERT"; },
       {},
       "invalid configuration: client-key-data or client-key must be specified for u to use the "
       "clientCert "
       "authentication method."},
      {"unreadable authority file",
       [](Config& c) { c.clusters["c"].certificate_authority = "/no/such/ca.crt"; },
       {},
       "invalid configuration: unable to read certificate-authority /no/such/ca.crt for c due to "
       "open "
       "/no/such/ca.crt: no such file or directory"},
      // Special files would block (a FIFO without writer) or never end (a device).
      {"token file that is a FIFO",
       [&](Config& c) {
         // Replacing the whole AuthInfo drops the token set by Base and leaves the token file as
         // the sole credential, so the error can come from reading it.
         c.users["u"] = AuthInfo{.token_file = fifo};
       },
       {},
       "invalid configuration: unable to read tokenFile " + fifo + " for u due to open " + fifo +
           ": not a regular file"},
      {"token file over the bound",
       [&](Config& c) {
         c.users["u"] = AuthInfo{.token_file = big};
       },
       {},
       "invalid configuration: unable to read tokenFile " + big + " for u due to read " + big +
           ": file too large (more than 8388608 bytes)"},
      {"authority file that is a device",
       [](Config& c) { c.clusters["c"].certificate_authority = "/dev/zero"; },
       {},
       "invalid configuration: unable to read certificate-authority /dev/zero for c due to open "
       "/dev/zero: not a regular file"},
      {"insecure with an authority",
       [](Config& c) {
         c.clusters["c"].insecure_skip_tls_verify = true;
         c.clusters["c"].certificate_authority_data = "CA";
       },
       {},
       "invalid configuration: specifying a root certificates file with the insecure flag is not "
       "allowed"},
      {"exec without command or version",
       [](Config& c) { c.users["u"] = AuthInfo{.exec = ExecConfig{}}; },
       {},
       "invalid configuration: [command must be specified for u to use exec authentication plugin, "
       "apiVersion must "
       "be specified for u to use exec authentication plugin]"},
      {"exec v1 without interactive mode",
       [](Config& c) {
         // The v1 API requires an interactive mode, so command and version are filled in to leave
         // that as the one thing absent.
         c.users["u"] = AuthInfo{
             .exec = ExecConfig{.command = "x", .api_version = "client.authentication.k8s.io/v1"}};
       },
       {},
       "invalid configuration: interactiveMode must be specified for u to use exec authentication "
       "plugin"},
  };
  for (const auto& c : cases) {
    Config cfg = Base();
    c.edit(cfg);
    auto rc = ClientConfig(cfg, c.overrides).ToRestConfig();
    ASSERT_FALSE(rc) << c.name;
    EXPECT_EQ(rc.error().Message(), c.want) << c.name;
    // No secret of the configuration shows in the message.
    EXPECT_EQ(rc.error().Message().find("tok "), std::string::npos) << c.name;
  }
}

TEST(ParseExecCredential, Table) {
  constexpr char kV1[] = "client.authentication.k8s.io/v1";
  // An empty want_err means the output must parse. The certificate case therefore expects success
  // with an empty token, since a certificate and key are enough without one.
  struct Case {
    std::string name, output, want_token, want_err;
    bool want_expiry = false;
  } cases[] = {
      {"token",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t1"}})",
       "t1", ""},
      {"token with expiry",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t2","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
       "t2", "", true},
      {"certificate pair",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"C","clientKeyData":"K"}})",
       "", ""},
      {"other version",
       R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t"}})",
       "",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {"no status", R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})",
       "", "exec plugin didn't return a status field"},
      {"certificate without key",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"C"}})",
       "", "exec plugin returned only certificate or key, not both"},
      {"empty status",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})",
       "", "exec plugin didn't return a token or cert/key pair"},
      {"not JSON, which is not echoed", "secret-token-text", "",
       "decoding stdout: invalid JSON at byte 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseExecCredential(c.output, kV1);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->token, c.want_token) << c.name;
      EXPECT_EQ(r->expiration.has_value(), c.want_expiry) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_err) << c.name;
    }
  }
  auto exp = ParseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"2030-01-02T05:04:05+02:00"}})",
      kV1);
  ASSERT_TRUE(exp);
  // The offset has to be applied: 05:04:05 at +02:00 is 03:04:05 UTC on 2 January 2030, which is
  // 1893553445 seconds since the epoch.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*exp->expiration), 1893553445);
}

// Provides a working plug-in script and a configuration for it. The token it returns shows what
// the plug-in received, so arguments, environment and exec info can be checked through the
// credential alone.
class ExecPluginTest : public ::testing::Test {
 protected:
  /// A plug-in script that counts its runs in a file, prints its arguments, one environment
  /// variable and the exec info into the token, and an expiry given by $EXPIRY.
  std::string Plugin() {
    // The script deletes quotes, braces, colons and commas from the exec info because it puts that
    // text inside a JSON string, where a raw quote would break the output.
    return dir_.Write("plugin.sh", R"(#!/bin/sh
n=$(cat "$COUNT_FILE" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$COUNT_FILE"
info=$(printf '%s' "$KUBERNETES_EXEC_INFO" | tr -d '"{}:,' )
printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"run%s-%s-%s-%s","expirationTimestamp":"%s"}}' "$n" "$1" "$PLUGIN_VAR" "$info" "$EXPIRY"
)",
                      fs::perms::owner_all);
  }
  // Within the fixture this method hides the Config struct of the namespace. The count file
  // belongs to the directory, so providers made by one test share its numbering.
  ExecConfig Config(const std::string& expiry) {
    return ExecConfig{
        .command = Plugin(),
        .args = {"arg1"},
        .env = {{"PLUGIN_VAR", "v"}, {"COUNT_FILE", dir_.Path("count")}, {"EXPIRY", expiry}},
        .api_version = "client.authentication.k8s.io/v1beta1"};
  }
  TempDir dir_;
};

TEST_F(ExecPluginTest, RunsWithArgsAndEnvAndCachesUntilExpiry) {
  ExecCredentialProvider fresh(Config("2999-01-01T00:00:00Z"), Cluster{});
  auto c = fresh.Get();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->token,
            "run1-arg1-v-apiVersionclient.authentication.k8s.io/"
            "v1beta1kindExecCredentialspecinteractivefalse");
  // The expiry is far ahead, so this call is answered from the cache and the run count stays at 1.
  // Invalidate then forces a new run in spite of the expiry, which the "run2-" token confirms.
  ASSERT_TRUE(fresh.Get());
  EXPECT_EQ(fresh.runs(), 1);
  fresh.Invalidate();
  c = fresh.Get();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->token.starts_with("run2-"));

  ExecCredentialProvider expired(Config("2001-01-01T00:00:00Z"), Cluster{});
  // A credential that has already expired is still returned by Get, but it is not reused, so two
  // calls mean two runs. runs() counts per provider, while the shared count file has reached 4 by
  // then.
  ASSERT_TRUE(expired.Get());
  ASSERT_TRUE(expired.Get());
  EXPECT_EQ(expired.runs(), 2);
}

TEST_F(ExecPluginTest, FailuresAreExplained) {
  // There is no interactive mode here, which ToRestConfig would refuse for v1; Get called directly
  // reports the missing program instead.
  ExecConfig missing{.command = dir_.Path("no-such-plugin"),
                     .api_version = "client.authentication.k8s.io/v1",
                     .install_hint = "install it from the plugin page"};
  auto r = ExecCredentialProvider(missing, Cluster{}).Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "getting credentials: exec: executable " +
                                     dir_.Path("no-such-plugin") +
                                     " not found\n\ninstall it from the plugin page");

  ExecConfig failing{
      .command = dir_.Write("fail.sh", "#!/bin/sh\necho oops >&2\nexit 3\n", fs::perms::owner_all),
      .api_version = "client.authentication.k8s.io/v1"};
  r = ExecCredentialProvider(failing, Cluster{}).Get();
  ASSERT_FALSE(r);
  // The error gives the exit code but not what the script wrote to standard error, so "oops" must
  // not appear in it.
  EXPECT_EQ(r.error().Message(), "getting credentials: exec: executable " + failing.command +
                                     " failed with exit code 3");
}

}  // namespace
}  // namespace platform::kube

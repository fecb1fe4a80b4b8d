// The release commands end to end: the built executable, an ozv configuration in a temporary
// HOME whose current context names a kubeconfig for an API stand-in on 127.0.0.1, and release
// and OS image objects on that stand-in.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "exec_test_support.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/testing/api_standin.h"
#include "platform/testing/bounds.h"
#include "platform/testing/broken_output.h"
#include "platform/testing/loopback.h"

namespace {

namespace fs = std::filesystem;
namespace kt = platform::kube::testing;
using json = nlohmann::json;
using kr_test::kRed;
using kr_test::Process;
using kr_test::Result;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kToken = "kr-e2e-token";
constexpr const char* kReleaseFixture = "v1.31.4---mkr.1-fips.1-build.2";
// How long a run that meets the client's five-second time-out for reaching the cluster may take
// from its start to its end, with the start-up and exit of the program on a loaded machine.
constexpr auto kWithinClientTimeout = std::chrono::seconds(10);

class ReleaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kr-release-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / ".config/ozv");
    kubeconfig_ = home_ / ".kube/standin.yaml";
    fs::create_directories(kubeconfig_.parent_path());
    WriteOzvConfig(kubeconfig_.string(), "standin");
    RestartStandin();
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    fs::remove_all(home_);
  }

  /// A fresh stand-in that serves the two release kinds (with no objects yet), and the
  /// kubeconfig file of the configuration's context rewritten for it.
  void RestartStandin() {
    if (standin_) standin_->Stop();
    kt::StandinOptions options;
    options.tokens = {kToken};
    auto s = kt::ApiStandin::Start(options);
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    standin_->AddResource({"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease", "kubernetesreleases", false});
    standin_->AddResource({"run.mirel.corvan.com", "v1alpha3", "OSImage", "osimages", false});
    ASSERT_TRUE(standin_->WriteKubeconfig(kubeconfig_.string(), kt::StandinAuth::kToken));
  }

  /// An ozv configuration with one current context of type kubernetes.
  void WriteOzvConfig(const std::string& kubeconfig, const std::string& kube_context) {
    std::ofstream(home_ / ".config/ozv/config.yaml") << "contexts:\n"
                                                        "  - name: mgmt\n"
                                                        "    contextType: kubernetes\n"
                                                        "    clusterOpts:\n"
                                                        "      endpoint: https://127.0.0.1\n"
                                                        "      path: " << kubeconfig << "\n"
                                                     << "      context: " << kube_context << "\n"
                                                     << "currentContext:\n"
                                                        "  kubernetes: mgmt\n";
  }

  /// Writes config as dir/<name>.kubeconfig and an ozv configuration dir/<name>.yaml whose
  /// current context is the kubeconfig's "standin"; returns the ozv configuration's path.
  static std::string WriteContext(const fs::path& dir, const std::string& name, const platform::kube::Config& config) {
    auto kubeconfig = (dir / (name + ".kubeconfig")).string();
    std::ofstream(kubeconfig) << platform::kube::WriteKubeconfig(config);
    auto ozv = (dir / (name + ".yaml")).string();
    std::ofstream(ozv) << "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts:\n      path: "
                       << kubeconfig << "\n      context: standin\ncurrentContext:\n  kubernetes: mgmt\n";
    return ozv;
  }

  void Load(const json& objects) {
    ASSERT_TRUE(objects.is_array()) << objects.dump();
    for (const auto& o : objects) {
      auto st = standin_->AddObject(o);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TERM=xterm"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    return Process(args, Env(extra_env), home_).Wait();
  }

  fs::path home_;
  fs::path kubeconfig_;
  std::unique_ptr<kt::ApiStandin> standin_;
};

// --- Objects for the case tables -------------------------------------------------------------

json Condition(const std::string& type, const std::string& status, const std::string& message = "") {
  json c = {{"type", type}, {"status", status}, {"lastTransitionTime", "2025-03-11T08:19:53Z"}};
  if (!message.empty()) c["message"] = message;
  return c;
}

json Release(const std::string& name, const json& conditions, const json& labels = nullptr,
             const std::vector<std::string>& os_images = {}) {
  json refs = json::array();
  for (const auto& n : os_images) refs.push_back({{"name", n}});
  json kr = {{"apiVersion", "kubernetes.corvan.com/v1alpha1"},
             {"kind", "KubernetesRelease"},
             {"metadata", {{"name", name}}},
             {"spec", {{"version", "ver-" + name}, {"osImages", refs}}},
             {"status", {{"conditions", conditions}}}};
  if (!labels.is_null()) kr["metadata"]["labels"] = labels;
  return kr;
}

json Compatible(const std::string& name) {
  return Release(name, json::array({Condition("Compatible", "True"), Condition("Type", "True", "Current")}));
}

json Image(const std::string& name, const std::string& os, const std::string& version, const std::string& arch,
           const std::string& variant = "") {
  json info = {{"type", "linux"}, {"name", os}, {"version", version}, {"arch", arch}};
  if (!variant.empty()) info["variant"] = variant;
  return {{"apiVersion", "run.mirel.corvan.com/v1alpha3"},
          {"kind", "OSImage"},
          {"metadata", {{"name", name}}},
          {"spec", {{"kubernetesVersion", "v1.31.4+corvan.1"}, {"os", info}, {"image", {{"type", "ova"}}}}}};
}

/// The rows of JSON output, cells in column order.
Rows JsonRows(const std::string& out, const std::vector<std::string>& keys) {
  Rows rows;
  auto doc = json::parse(out, nullptr, false);
  if (!doc.is_array()) return {{"<not a JSON list>", out}};
  for (const auto& o : doc) {
    std::vector<std::string> row;
    for (const auto& k : keys) row.push_back(o.value(k, std::string("<missing>")));
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<std::string> kReleaseKeys = {"name", "version", "type", "compatible", "active"};
const std::vector<std::string> kOSKeys = {"name", "version", "arch"};

// --- Golden outputs ----------------------------------------------------------------------------

// Every command in every format on a realistic set of releases and OS images (testdata/cluster),
// compared byte for byte with testdata/release. OZV_UPDATE_GOLDEN=1 rewrites the files.
TEST_F(ReleaseCommands, OutputsMatchGoldenFiles) {
  ASSERT_TRUE(standin_->LoadDirectory((fs::path(OZV_TEST_SRCDIR) / "testdata/cluster").string()));
  struct Case {
    std::string golden;
    std::vector<std::string> args;
  } cases[] = {
      {"get", {"get"}},
      {"get_all", {"get", "-a"}},
      {"get_prefix", {"get", "v1.31", "ignored"}},
      {"get_name", {"get", "--all", "v1.30.2---mkr.1-fips.1-build.5"}},
      {"get_none", {"get", "v2"}},
      {"os_get", {"os", "get", kReleaseFixture}},
      {"os_get_no_images", {"os", "get", "v1.29.10---mkr.1-build.3"}},
  };
  const std::pair<const char*, std::vector<std::string>> formats[] = {
      {"table", {}}, {"table", {"-o", "table"}}, {"listtable", {"-o", "listtable"}},
      {"json", {"-o", "json"}}, {"yaml", {"--output", "yaml"}}};
  bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    for (const auto& [format, flags] : formats) {
      auto args = c.args;
      args.insert(args.end(), flags.begin(), flags.end());
      auto r = Run(args);
      std::string label = c.golden + "." + format;
      EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
      EXPECT_EQ(r.err, "") << label;
      auto path = fs::path(OZV_TEST_SRCDIR) / "testdata/release" / label;
      if (update) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << r.out;
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in) << path;
      std::string want((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(r.out, want) << label;
    }
  }
}

// A listing that does not arrive is the command's failure, as for any Unix tool: status 1 and
// the red line with the reason, in every format, for a full disk and for a reader gone while
// SIGPIPE is ignored; with SIGPIPE at its default action the command ends by it, as a filter
// does. With standard output closed, the configuration's lock file does not take its place.
TEST_F(ReleaseCommands, OutputThatDoesNotArriveIsAFailure) {
  ASSERT_TRUE(standin_->LoadDirectory((fs::path(OZV_TEST_SRCDIR) / "testdata/cluster").string()));
  using platform::testing::BrokenOutput;
  const std::vector<std::vector<std::string>> commands = {
      {"get"}, {"get", "-o", "listtable"}, {"get", "-o", "json"}, {"get", "-o", "yaml"},
      {"os", "get", kReleaseFixture}, {"os", "get", kReleaseFixture, "-o", "json"}, {"--help"}, {"get", "--help"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> argv{kr_test::kBinary};
    argv.insert(argv.end(), command.begin(), command.end());
    SCOPED_TRACE(::testing::PrintToString(command));
    for (const auto& b : platform::testing::kBrokenOutputs) {
      SCOPED_TRACE(b.name);
      const auto run = platform::testing::RunWithBrokenOutput(b.how, argv, Env(), home_.string());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, kRed + "error writing to standard output: " + b.why + "\n");
    }
    const auto killed = platform::testing::RunWithBrokenOutput(BrokenOutput::kReaderGoneKills, argv, Env(), home_.string());
    EXPECT_EQ(killed.signal, SIGPIPE);
    EXPECT_EQ(killed.err, "");
  }
  const auto closed = platform::testing::RunWithBrokenOutput(BrokenOutput::kClosed, {kr_test::kBinary, "get"}, Env(),
                                                             home_.string());
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, kRed + "error writing to standard output: Bad file descriptor\n");
  EXPECT_EQ(fs::file_size(home_ / ".config/ozv/.ozv.lock"), 0u);
}

// --- Filtering rules -----------------------------------------------------------------------------

TEST_F(ReleaseCommands, ReleaseFilteringRules) {
  struct Case {
    std::string name;
    json releases;
    std::vector<std::string> args;
    Rows want;
  } cases[] = {
      {"compatible in capitals counts",
       {Release("v1.31.0", json::array({Condition("Compatible", "TRUE")}))},
       {"get"},
       {{"v1.31.0", "ver-v1.31.0", "", "TRUE", "True"}}},
      {"only true compatible statuses are shown",
       {Release("a", json::array({Condition("Compatible", "true")})),
        Release("b", json::array({Condition("Compatible", "Unknown")})),
        Release("c", json::array({Condition("Compatible", "False")})), Release("d", json::array())},
       {"get"},
       {{"a", "ver-a", "", "true", "True"}}},
      {"deactivated label hides whatever its value",
       {Release("off", json::array({Condition("Compatible", "True")}), {{"deactivated", "false"}}),
        Release("on", json::array({Condition("Compatible", "True")}), {{"activated", "true"}})},
       {"get"},
       {{"on", "ver-on", "", "True", "True"}}},
      {"all shows deactivated, incompatible and unconditioned releases",
       {Release("off", json::array({Condition("Compatible", "True")}), {{"deactivated", "false"}}),
        Release("bare", json::array()), Release("no", json::array({Condition("Compatible", "False")}))},
       {"get", "-a"},
       {{"bare", "ver-bare", "", "", "True"},
        {"no", "ver-no", "", "False", "True"},
        {"off", "ver-off", "", "True", "False"}}},
      {"the later Type and Compatible conditions win",
       {Release("twice", json::array({Condition("Type", "True", "Legacy"), Condition("Compatible", "False"),
                                      Condition("Compatible", "True"), Condition("Type", "True", "Current")})),
        Release("revoked", json::array({Condition("Compatible", "True"), Condition("Compatible", "False")}))},
       {"get"},
       {{"twice", "ver-twice", "Current", "True", "True"}}},
      {"a name prefix, case-sensitive; later arguments change nothing",
       {Compatible("v1.30.1"), Compatible("v1.31.0"), Compatible("v2.3.0"), Compatible("V1.32.0")},
       {"get", "v1.3", "v2"},
       {{"v1.30.1", "ver-v1.30.1", "Current", "True", "True"}, {"v1.31.0", "ver-v1.31.0", "Current", "True", "True"}}},
      {"no release matches", {Compatible("v1.30.1")}, {"get", "v1.29"}, {}},
      {"a cluster without releases", json::array(), {"get", "-a"}, {}},
  };
  for (const auto& c : cases) {
    RestartStandin();
    Load(c.releases);
    auto args = c.args;
    args.insert(args.end(), {"-o", "json"});
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(JsonRows(r.out, kReleaseKeys), c.want) << c.name << "\n" << r.out;
  }
}

TEST_F(ReleaseCommands, OSFilteringRules) {
  struct Case {
    std::string name;
    json objects;
    std::string release;
    Rows want;
  } cases[] = {
      {"equal name, version and architecture give one row whatever the variant",
       {Release("r", json::array(), nullptr, {"r-lumora", "r-lumora-immutable", "r-lumora-arm"}),
        Image("r-lumora", "lumora", "5", "amd64"), Image("r-lumora-immutable", "lumora", "5", "amd64", "immutable"),
        Image("r-lumora-arm", "lumora", "5", "arm64")},
       "r",
       {{"lumora", "5", "amd64"}, {"lumora", "5", "arm64"}}},
      {"only the images the release names; a named image that does not exist is skipped",
       {Release("r", json::array(), nullptr, {"r-ubuntu", "r-gone"}), Image("r-ubuntu", "ubuntu", "24.04", "amd64"),
        Image("other-rhel", "rhel", "9", "amd64")},
       "r",
       {{"ubuntu", "24.04", "amd64"}}},
      {"a release whose images match none",
       {Release("r", json::array(), nullptr, {"r-ubuntu"}), Image("other-ubuntu", "ubuntu", "22.04", "amd64")},
       "r",
       {}},
      {"a release with no images", {Release("r", json::array())}, "r", {}},
  };
  for (const auto& c : cases) {
    RestartStandin();
    Load(c.objects);
    auto r = Run({"os", "get", c.release, "-o", "json"});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    auto rows = JsonRows(r.out, kOSKeys);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.want) << c.name << "\n" << r.out;
  }
}

TEST_F(ReleaseCommands, MissingReleasePrintsNoTable) {
  Load(json::array({Release("v1.31.0", json::array(), nullptr, {"img"}), Image("img", "ubuntu", "24.04", "amd64")}));
  for (const char* format : {"table", "json"}) {
    auto r = Run({"os", "get", "v1.31.9", "-o", format});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << format;
    EXPECT_TRUE(r.err.starts_with("Error: failed to get KR : ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(kRed + "failed to get KR : kubernetesreleases.kubernetes.corvan.com \"v1.31.9\" "
                                       "not found\n"))
        << r.err;
  }
}

// --- Failures ------------------------------------------------------------------------------------

// Each failure ends with the red error line and status 1, at the latest once the client's
// five-second time-out for reaching the cluster has passed. The cases run side by side.
TEST_F(ReleaseCommands, FailuresEndWithRedLineWithinClientTimeout) {
  Load(json::array({Compatible("v1.31.0")}));
  auto dir = home_ / "cases";
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p) << text;
    return p.string();
  };
  auto ozv_config = [&](const std::string& name, const std::string& kubeconfig, const std::string& context) {
    return write(name, "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts:\n      path: " +
                           kubeconfig + "\n      context: " + context + "\ncurrentContext:\n  kubernetes: mgmt\n");
  };
  auto good = standin_->Kubeconfig(kt::StandinAuth::kToken);
  auto bad_token = good;
  for (auto& [_, user] : bad_token.users) user.token = "not-the-token";
  // Held so that no other test's server takes the port meanwhile.
  const platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  auto unreachable = good;
  for (auto& [_, cluster] : unreachable.clusters)
    cluster.server = "https://127.0.0.1:" + std::to_string(refusing.port());
  auto good_path = write("good.kubeconfig", platform::kube::WriteKubeconfig(good));
  auto missing_path = (dir / "missing.kubeconfig").string();

  // A cluster without the release kinds.
  kt::StandinOptions bare_options;
  bare_options.tokens = {kToken};
  auto bare = kt::ApiStandin::Start(bare_options);
  ASSERT_TRUE(bare);
  auto bare_kubeconfig = (*bare)->Kubeconfig(kt::StandinAuth::kToken);
  auto bare_path = write("bare.kubeconfig", platform::kube::WriteKubeconfig(bare_kubeconfig));
  // The cluster, trusted through another authority (the bare stand-in's fresh one).
  auto other_authority = good;
  for (auto& [_, cluster] : other_authority.clusters)
    cluster.certificate_authority_data = bare_kubeconfig.clusters.begin()->second.certificate_authority_data;

  // The same text for a missing file and for a configuration without a current context: it
  // names the file read.
  const auto no_context = [](const fs::path& file) {
    return "no current context set: " + file.string() +
           " is missing, or its currentContext names none of its contexts";
  };
  struct Case {
    std::string name;
    std::string config;  // OZV_CONFIG
    std::string line;    // the red line's message (a prefix when `prefix`)
    bool prefix = false;
    bool retried = false;  // the client retried reaching the cluster until its time-out
  } cases[] = {
      {"no configuration file", (dir / "none.yaml").string(), no_context(dir / "none.yaml")},
      {"no current context",
       write("nocurrent.yaml", "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts:\n      path: " +
                                   good_path + "\n"),
       no_context(dir / "nocurrent.yaml")},
      {"current context not among the contexts",
       write("dangling.yaml", "contexts: []\ncurrentContext:\n  kubernetes: gone\n"), no_context(dir / "dangling.yaml")},
      {"context without cluster options",
       write("noopts.yaml", "contexts:\n  - name: cloud\n    contextType: velquor\n    globalOpts:\n"
                            "      endpoint: https://cloud.example\ncurrentContext:\n  velquor: cloud\n"),
       "context \"cloud\" has no cluster options (kubeconfig path and context)"},
      {"kubeconfig file missing", ozv_config("missing.yaml", missing_path, "standin"),
       "unable to read kube config: open " + missing_path + ": no such file or directory"},
      {"kubeconfig without the context", ozv_config("nocontext.yaml", good_path, "elsewhere"),
       "unable to get client: Unable to set up rest config due to : ", true, true},
      {"unreachable cluster",
       ozv_config("unreachable.yaml", write("unreachable.kubeconfig", platform::kube::WriteKubeconfig(unreachable)),
                  "standin"),
       "unable to get client: Failed to invoke API on cluster : Get \"https://127.0.0.1:", true, true},
      {"server of another authority",
       ozv_config("authority.yaml",
                  write("authority.kubeconfig", platform::kube::WriteKubeconfig(other_authority)), "standin"),
       "unable to get client: Failed to invoke API on cluster : Get \"" + standin_->url() +
           "/version\": SSL certificate problem: self-signed certificate in certificate chain",
       false, true},
      {"unauthorised token",
       ozv_config("token.yaml", write("token.kubeconfig", platform::kube::WriteKubeconfig(bad_token)), "standin"),
       "unable to get client: Failed to invoke API on cluster : Unauthorized", false, true},
      {"cluster without the release kinds", ozv_config("bare.yaml", bare_path, "standin"), "failed to list Kr's: ",
       true},
  };

  const std::vector<std::string> commands[] = {{"get"}, {"os", "get", "v1.31.0"}};
  struct Running {
    const Case* c;
    std::string command;
    std::unique_ptr<Process> p;
  };
  std::vector<Running> running;
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases)
    for (const auto& args : commands) {
      // The list error of os get is the client's own, without the "failed to list Kr's" context.
      if (c.name == "cluster without the release kinds" && args[0] == "os") continue;
      running.push_back({&c, args[0], std::make_unique<Process>(args, Env({"OZV_CONFIG=" + c.config}), home_)});
    }
  for (auto& run : running) {
    auto r = run.p->Wait();
    auto elapsed = std::chrono::steady_clock::now() - start;
    const Case& c = *run.c;
    std::string label = c.name + " (" + run.command + ")";
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    auto red = r.err.rfind(kRed);
    ASSERT_NE(red, std::string::npos) << label << "\n" << r.err;
    std::string line = r.err.substr(red + kRed.size());
    if (c.prefix)
      EXPECT_TRUE(line.starts_with(c.line)) << label << "\n" << line;
    else
      EXPECT_EQ(line, c.line + "\n") << label;
    EXPECT_NE(("\n" + r.err).find("\nError: " + line), std::string::npos) << label << "\n" << r.err;
    size_t retries = 0;
    for (size_t at = 0; (at = r.err.find(", retrying\n", at)) != std::string::npos; ++at) ++retries;
    // Attempts at 0 s, 2 s and 4 s, each logged, then the time-out at 5 s: on a loaded machine
    // the last one may come after the time-out, but no attempt comes sooner than its place.
    if (c.retried) {
      EXPECT_GE(retries, 2u) << label << "\n" << r.err;
      EXPECT_LE(retries, 3u) << label << "\n" << r.err;
    } else {
      EXPECT_EQ(retries, 0u) << label << "\n" << r.err;
    }
    if (platform::testing::BoundHolds("wall time")) {
      EXPECT_LT(elapsed, kWithinClientTimeout) << label;
    }
  }
  (*bare)->Stop();
}

// A server that answers what no API server would, or nothing at all: each case ends with the
// red error line and status 1 (never an abort), within the client's time-out, and neither the
// output nor the log file shows the password of the kubeconfig's server URL.
TEST_F(ReleaseCommands, HostileServersGiveClearErrors) {
  constexpr const char* kPassword = "pa55-in-the-url";
  auto dir = home_ / "hostile";
  fs::create_directories(dir);
  // Where a redirect points: another server, which must see no request at all.
  kt::StandinOptions elsewhere_options;
  elsewhere_options.tls = false;
  auto elsewhere = kt::ApiStandin::Start(elsewhere_options);
  ASSERT_TRUE(elsewhere);

  const std::string kList = "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases";
  const std::string kFailed = "failed to list Kr's: failed to list *v1alpha1.KubernetesReleaseList: ";
  struct Case {
    std::string name;
    kt::FailureRule rule;
    std::string line;  // start of the red line's message
    bool retried = false;
  } cases[] = {
      {"Status body with a kind of another type",
       {.method = "GET", .path_prefix = kList, .code = 500, .message = R"({"kind":1})", .raw = true},
       kFailed + R"(an error on the server ("{\"kind\":1}") has prevented the request )"},
      {"Status body with fields of other types",
       {.method = "GET", .path_prefix = kList, .code = 403,
        .message = R"({"kind":"Status","apiVersion":"v1","message":{"m":1},"code":"403","details":[]})",
        .raw = true},
       kFailed + R"(an error on the server ("{\"kind\":\"Status\",)"},
      {"truncated list", {.method = "GET", .path_prefix = kList, .code = 200,
        .message = R"({"kind":"KubernetesReleaseList","items":[{"metadata":{"name")", .raw = true},
       "failed to list Kr's: "},
      {"list of wrong types", {.method = "GET", .path_prefix = kList, .code = 200,
        .message = R"({"kind":"KubernetesReleaseList","apiVersion":"kubernetes.corvan.com/v1alpha1",)"
                   R"("items":[{"metadata":{"name":5},"spec":[]}]})",
        .raw = true},
       "failed to list Kr's: "},
      {"10 MB error body", {.method = "GET", .path_prefix = kList, .code = 500,
        .message = std::string(10 << 20, 'x'), .raw = true},
       kFailed + "an error on the server (\"xxxxxxxx"},
      {"redirect to another host",
       {.method = "GET", .path_prefix = kList, .code = 302, .message = "moved", .raw = true,
        .location = (*elsewhere)->url() + kList},
       kFailed + "an error on the server (\"moved\") has prevented the request"},
      {"accepts and never answers", {.path_prefix = "/version", .times = 100, .hang = true},
       "unable to get client: Failed to invoke API on cluster : Get \"https://admin:***@127.0.0.1:", true},
  };

  struct Running {
    const Case* c;
    std::unique_ptr<kt::ApiStandin> server;
    std::string log_file;
    std::unique_ptr<Process> p;
    std::chrono::steady_clock::time_point started;
  };
  std::vector<Running> running;
  for (const auto& c : cases) {
    kt::StandinOptions options;
    options.basic_users = {{"admin", kPassword}};
    auto server = kt::ApiStandin::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    (*server)->AddResource({"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease", "kubernetesreleases", false});
    (*server)->AddFailure(c.rule);
    // The credentials travel in the server URL.
    auto config = (*server)->Kubeconfig(kt::StandinAuth::kNone);
    for (auto& [_, cluster] : config.clusters)
      cluster.server = "https://admin:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string((*server)->port());
    std::string name = std::to_string(running.size());
    auto ozv = WriteContext(dir, name, config);
    auto log_file = (dir / (name + ".log")).string();
    const auto started = std::chrono::steady_clock::now();
    running.push_back({&c, std::move(*server), log_file,
                       std::make_unique<Process>(std::vector<std::string>{"get", "--log-file", log_file},
                                                 Env({"OZV_CONFIG=" + ozv}), home_),
                       started});
  }
  for (auto& run : running) {
    auto r = run.p->Wait();
    auto elapsed = std::chrono::steady_clock::now() - run.started;
    const Case& c = *run.c;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto red = r.err.rfind(kRed);
    ASSERT_NE(red, std::string::npos) << r.err.substr(0, 2000);
    std::string line = r.err.substr(red + kRed.size());
    EXPECT_TRUE(line.starts_with(c.line)) << line.substr(0, 2000);
    EXPECT_LT(line.size(), 1000u);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err.substr(0, 2000);
    std::ifstream log(run.log_file);
    std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(", retrying\n") != std::string::npos, c.retried) << r.err.substr(0, 2000);
    if (platform::testing::BoundHolds("wall time")) {
      EXPECT_LT(elapsed, kWithinClientTimeout);
    }
    for (const auto& req : run.server->Requests()) EXPECT_EQ(req.user, "admin") << req.path;
    run.server->Stop();
  }
  EXPECT_TRUE((*elsewhere)->Requests().empty()) << "the redirect was followed";
  (*elsewhere)->Stop();
}

// The longest a command may take against a cluster that stalls or drips: the REST client's
// ten-second limit of one request, with the start-up and exit of the program.
constexpr auto kWithinRequestTimeout = std::chrono::seconds(15);

/// Waits for the process, killing it when it has not ended after `limit` (so that a command
/// that never ends fails the test instead of holding it).
Result WaitAtMost(Process& p, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (p.Exited()) return p.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(p.pid(), SIGKILL);
  Result r = p.Wait();
  r.status = -9;
  return r;
}

// A cluster that answers the version and discovery, then takes the first list request of the
// command and never answers it, or answers with its head and then a blank a second: each command
// ends with status 1 and the request's time-out on standard error, within the client's limit of
// one request. The cases run side by side.
TEST_F(ReleaseCommands, StalledAndDrippingListsEndWithinTheRequestTimeOut) {
  Load(json::array({Compatible("v1.31.0")}));
  const std::string kReleases = "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases";
  const std::string kImages = "/apis/run.mirel.corvan.com/v1alpha3/osimages";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    kt::FailureRule rule;
  } cases[] = {
      {"get, list never answered", {"get"}, {.method = "GET", .path_prefix = kReleases, .hang = true}},
      {"get, list dripping", {"get"},
       {.method = "GET", .path_prefix = kReleases, .code = 200, .message = " ", .raw = true, .endless = true,
        .drip = std::chrono::seconds(1)}},
      {"os get, list never answered", {"os", "get", "v1.31.0"}, {.method = "GET", .path_prefix = kImages, .hang = true}},
      {"os get, list dripping", {"os", "get", "v1.31.0"},
       {.method = "GET", .path_prefix = kImages, .code = 200, .message = " ", .raw = true, .endless = true,
        .drip = std::chrono::seconds(1)}},
  };
  auto dir = home_ / "stalled";
  fs::create_directories(dir);
  struct Running {
    const Case* c;
    std::unique_ptr<kt::ApiStandin> server;
    std::unique_ptr<Process> p;
    std::chrono::steady_clock::time_point started;
  };
  std::vector<Running> running;
  for (const auto& c : cases) {
    kt::StandinOptions options;
    options.tokens = {kToken};
    auto server = kt::ApiStandin::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    (*server)->AddResource({"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease", "kubernetesreleases", false});
    (*server)->AddResource({"run.mirel.corvan.com", "v1alpha3", "OSImage", "osimages", false});
    (*server)->AddFailure(c.rule);
    auto ozv = WriteContext(dir, std::to_string(running.size()), (*server)->Kubeconfig(kt::StandinAuth::kToken));
    auto started = std::chrono::steady_clock::now();
    running.push_back({&c, std::move(*server), std::make_unique<Process>(c.args, Env({"OZV_CONFIG=" + ozv}), home_),
                       started});
  }
  for (auto& run : running) {
    SCOPED_TRACE(run.c->name);
    auto r = WaitAtMost(*run.p, std::chrono::seconds(60));
    auto elapsed = std::chrono::steady_clock::now() - run.started;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto red = r.err.rfind(kRed);
    ASSERT_NE(red, std::string::npos) << r.err;
    std::string line = r.err.substr(red + kRed.size());
    EXPECT_NE(line.find("Operation timed out after"), std::string::npos) << line;
    EXPECT_NE(line.find("(Client.Timeout exceeded)"), std::string::npos) << line;
    if (run.c->args[0] == "get") {
      EXPECT_TRUE(line.starts_with("failed to list Kr's: ")) << line;
    }
    if (platform::testing::BoundHolds("wall time")) {
      EXPECT_LE(elapsed, kWithinRequestTimeout);
    }
    // The list request was the one held: the command got that far.
    auto requests = run.server->Requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const kt::RequestRecord& q) { return q.path == run.c->rule.path_prefix; }));
    run.server->Stop();
  }
}

// A release name that cannot stand in a path as one name (empty, ".", "..", holding "/" or "%")
// is refused before any request; any other name is escaped into one segment of the release's
// path, and none adds a query.
TEST_F(ReleaseCommands, ReleaseNamesStayInsideTheReleasePath) {
  Load(json::array({Release("v1.31.0", json::array(), nullptr, {"img"}), Image("img", "ubuntu", "24.04", "amd64")}));
  const std::string kReleases = "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases";
  struct Case {
    std::string name;
    std::string refused;  // the red line's message; empty: sent, and not found
  } cases[] = {
      {"", "failed to get KR : resource name may not be empty"},
      {".", "failed to get KR : invalid resource name \".\": may not be '.'"},
      {"..", "failed to get KR : invalid resource name \"..\": may not be '..'"},
      {"../../../../api/v1/namespaces/kube-system/secrets/x",
       "failed to get KR : invalid resource name \"../../../../api/v1/namespaces/kube-system/secrets/x\": may not "
       "contain '/'"},
      {"a%2Fb", "failed to get KR : invalid resource name \"a%2Fb\": may not contain '%'"},
      {"a?watch=true", ""},
      {"a#top", ""},
      {"v1.31.0 x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    auto r = Run({"os", "get", c.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto red = r.err.rfind(kRed);
    ASSERT_NE(red, std::string::npos) << r.err;
    std::string line = r.err.substr(red + kRed.size());
    auto requests = standin_->Requests();
    if (!c.refused.empty()) {
      EXPECT_EQ(line, c.refused + "\n");
      EXPECT_TRUE(requests.empty()) << requests.front().path;
      continue;
    }
    EXPECT_TRUE(line.starts_with("failed to get KR : kubernetesreleases.kubernetes.corvan.com ")) << line;
    EXPECT_TRUE(line.ends_with(" not found\n")) << line;
    bool asked = false;
    for (const auto& q : requests) {
      EXPECT_EQ(q.query, "") << q.path;
      asked = asked || q.path == kReleases + "/" + c.name;
      const bool discovery = q.path == "/version" || q.path == "/api" || q.path == "/apis" ||
                             q.path.starts_with("/apis/kubernetes.corvan.com/v1alpha1") ||
                             q.path == "/apis/run.mirel.corvan.com/v1alpha3";
      EXPECT_TRUE(discovery || q.path == "/apis/run.mirel.corvan.com/v1alpha3/osimages") << q.path;
      EXPECT_FALSE(q.path.starts_with(kReleases) && q.path != kReleases + "/" + c.name) << q.path;
    }
    EXPECT_TRUE(asked);
  }
}

// Texts of a release or an OS image that hold escape sequences (a screen clear, a window title
// ended by BEL) never reach standard output raw, in any format; the tables show them quoted.
TEST_F(ReleaseCommands, EscapeSequencesOfTheClusterPrintQuoted) {
  const std::string kClear = "\x1b[2J";
  const std::string kTitle = "\x1b]0;owned\x07";
  json kr = Release("v1.31.0", json::array({Condition("Compatible", "True"), Condition("Type", "True", "Cur" + kTitle)}),
                    nullptr, {"img"});
  kr["spec"]["version"] = "v1.31.0" + kClear;
  Load(json::array({kr, Image("img", "ubuntu" + kClear, "24.04" + kTitle, "amd64")}));
  const std::vector<std::string> commands[] = {{"get"}, {"os", "get", "v1.31.0"}};
  for (const auto& command : commands)
    for (const char* format : {"table", "listtable", "json", "yaml"}) {
      auto args = command;
      args.insert(args.end(), {"-o", format});
      auto r = Run(args);
      SCOPED_TRACE(args[0] + " " + format);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
      if (std::string(format) == "table") {
        const std::string want = args[0] == "get" ? R"("v1.31.0\x1b[2J")" : R"("ubuntu\x1b[2J")";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(args[0] == "get" ? R"("Cur\x1b]0;owned\a")" : R"("24.04\x1b]0;owned\a")"),
                  std::string::npos)
            << r.out;
      }
    }
  // The server's error answer echoes the name with its escape sequence: the error lines show it
  // quoted, and standard error holds no escape but the red mark's own colour codes.
  auto r = Run({"os", "get", "v1.31.0" + kClear});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string err = r.err;
  for (size_t at; (at = err.find(kRed)) != std::string::npos;) err.erase(at, kRed.size());
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(err.find(R"(\"v1.31.0\x1b[2J\" not found)"), std::string::npos) << r.err;
}

// A kubeconfig whose URLs and credentials carry secrets, some of the URLs unreadable: at the
// lowest and the highest verbosity, with a log file, no secret shows in the output, the errors,
// the log or any other file the command leaves.
TEST_F(ReleaseCommands, SecretsOfTheKubeconfigShowNowhere) {
  const std::string marker = "s3cr3t";  // part of every secret below
  const std::string token = "tok-" + marker;
  kt::StandinOptions options;
  options.tokens = {token};
  auto server = kt::ApiStandin::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->AddResource({"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease", "kubernetesreleases", false});
  ASSERT_TRUE((*server)->AddObject(Compatible("v1.31.0")));
  const std::string port = std::to_string((*server)->port());
  // Held so that no other test's server takes the port meanwhile.
  const platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string gone = std::to_string(refusing.port());
  const std::string user = "user:pw-" + marker + "@";

  struct Case {
    std::string name;
    std::string server;
    std::string proxy = {};
    int status = 1;
    std::string environment = {};  // HTTPS_PROXY
  } cases[] = {
      {"server port that is no number", "https://" + user + "127.0.0.1:badport/"},
      {"bad escape in the server password", "https://user:" + marker + "%zz@127.0.0.1:" + gone + "/"},
      {"server IPv6 literal left open", "https://" + user + "[::1/"},
      {"several @ in the server URL", "https://" + user + "x@127.0.0.1:badport/"},
      {"proxy port that is no number", "https://127.0.0.1:" + port, "http://p:" + marker + "@127.0.0.1:bad/"},
      {"proxy of an unknown scheme", "https://127.0.0.1:" + port, "socks9://p:" + marker + "@127.0.0.1:1/"},
      {"proxy that is gone", "https://127.0.0.1:" + port, "http://p:" + marker + "@127.0.0.1:" + gone},
      {"proxy of the environment", "https://kube.invalid:6443", "", 1, "p:" + marker + "@127.0.0.1:bad"},
      {"error answer echoing the token", "https://" + user + "127.0.0.1:" + port + "/echo"},
      {"listing", "https://" + user + "127.0.0.1:" + port, "", 0},
  };
  (*server)->AddFailure({.path_prefix = "/echo", .times = 100, .code = 500,
                         .message = "you sent Authorization: Bearer " + token, .raw = true});

  auto dir = home_ / "secrets";
  fs::create_directories(dir);
  struct Running {
    std::string label;
    const Case* c;
    std::unique_ptr<Process> p;
  };
  std::vector<Running> running;
  for (const auto& c : cases)
    for (const char* verbosity : {"0", "10"}) {
      auto config = (*server)->Kubeconfig(kt::StandinAuth::kToken);
      for (auto& [_, cluster] : config.clusters) {
        cluster.server = c.server;
        cluster.proxy_url = c.proxy;
      }
      for (auto& [_, u] : config.users) u.token = token;
      std::string name = std::to_string(running.size());
      auto ozv = WriteContext(dir, name, config);
      auto log_file = (dir / (name + ".log")).string();
      running.push_back({c.name + " at verbosity " + verbosity, &c,
                         std::make_unique<Process>(
                             std::vector<std::string>{"get", "--verbose", verbosity, "--log-file", log_file},
                             Env({"OZV_CONFIG=" + ozv, std::string("OZV_CLI_LOG_LEVEL=") + verbosity,
                                  "HTTPS_PROXY=" + c.environment}),
                             home_)});
    }
  for (auto& run : running) {
    auto r = run.p->Wait();
    SCOPED_TRACE(run.label);
    EXPECT_EQ(r.status, run.c->status) << r.err;
    EXPECT_EQ(r.out.find(marker), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(marker), std::string::npos) << r.err;
    if (run.c->status == 0) {
      EXPECT_NE(r.out.find("v1.31.0"), std::string::npos) << r.out;
    }
  }
  // Whatever the runs wrote (a log file, configuration updates), apart from the kubeconfigs.
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (!e.is_regular_file() || e.path().extension() == ".kubeconfig") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(marker), std::string::npos) << e.path();
  }
  (*server)->Stop();
}

// The executable carries its own C++ runtime, and nothing it loads brings the shared one: not
// at start, and not once OpenSSL is open for a request. Of the shared libraries libcurl can
// call, a request over HTTPS opens OpenSSL's and no other.
TEST_F(ReleaseCommands, OneCppRuntimeInTheProcess) {
  standin_->AddFailure({.path_prefix = "/apis", .times = 100, .hang = true});
  Process p({"get"}, Env(), home_);
  auto maps_path = "/proc/" + std::to_string(p.pid()) + "/maps";
  std::string maps;
  for (int i = 0; i < 1500 && maps.find("/libssl.so") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(maps_path);
    maps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The discovery request has been answered once the list request hangs; give it the time.
  for (int i = 0; i < 1500 && standin_->Requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::ifstream in(maps_path);
    maps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::kill(p.pid(), SIGKILL);
  p.Wait();
  EXPECT_NE(maps.find("/libssl.so"), std::string::npos) << "the request never started";
  // A sanitized build brings the shared C++ runtime with its own.
  if (!platform::testing::BoundHolds("the shared libraries mapped")) return;
  for (const char* shared : {"libstdc++.so", "libgcc_s.so", "libfmt.so", "libyaml-cpp.so", "/libcurl", "/libssh2",
                             "/libldap", "/librtmp", "/libgssapi", "/libgnutls", "/libpsl", "/libidn2"})
    EXPECT_EQ(maps.find(shared), std::string::npos) << shared;
}

}  // namespace

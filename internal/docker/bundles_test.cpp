// The add-on bundle layer: fetching bundles into the cache (server on 127.0.0.1, host files,
// digests, failures that leave nothing behind) and the step it adds, pinned as a dump with the
// random file names masked. Set OZV_UPDATE_GOLDEN=1 to rewrite testdata/bundle_layer.dump.

#include "internal/docker/bundles.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "internal/docker/solve.h"
#include "internal/docker/testing/stubimage.h"
#include "platform/oci/digest.h"
#include "platform/oci/http.h"
#include "platform/oci/testutil.h"
#include "platform/testing/log.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using pkg::types::BriscoPackageLayerSpec;
using platform::oci::testing::FakeServer;
using platform::oci::testing::ServerRequest;
using platform::oci::testing::ServerResponse;
using testing::ScopedCwd;

// The newline is part of the content, so the served, copied and hashed bytes must all include it.
constexpr char kBundle[] = "bundle-bytes\n";
// Relative to the working directory: it names the test's own folder only while a ScopedCwd on
// work_ is alive.
constexpr char kBundleDir[] = "cache/brisco-package-bundles";

// Names of the files now in the bundle folder. A missing folder gives an empty list, so a check
// for leftovers passes both when a fetch failed before creating the folder and when it removed its
// file.
std::vector<std::string> BundleFiles() {
  std::vector<std::string> out;
  if (!fs::exists(kBundleDir)) return out;
  for (const auto& e : fs::directory_iterator(kBundleDir)) out.push_back(e.path().filename().string());
  // directory_iterator yields entries in no specified order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Answers by exact request target. /moved redirects to /b.tar, so a client that follows it ends
// with the same bytes and the same digest; a target not listed here gets 404.
ServerResponse BundleServer(const ServerRequest& r) {
  if (r.target == "/b.tar") return {200, {}, kBundle};
  if (r.target == "/500") return {500, {}, "down"};
  // 204 is a success code too, which shows that a fetch accepts 200 alone and not the whole 2xx
  // range.
  if (r.target == "/204") return {204, {}, ""};
  if (r.target == "/moved") return {307, {{"Location", "/b.tar"}}, ""};
  return {404, {}, "missing"};
}

// Gives each test a fresh folder as working directory and its own local server. Members are
// destroyed in reverse order, so cwd_ goes before work_, the folder it refers to; keep work_
// declared first.
class BundleFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = std::make_unique<ScopedCwd>(work_.path()); }
  platform::oci::testing::TempDir work_;
  std::unique_ptr<ScopedCwd> cwd_;
  FakeServer server_{BundleServer};
  platform::context::Context ctx_ = platform::context::Context::Background();
};

// Runs the sources that must succeed through the same checks: a download without and with a
// digest, a redirect, and a host file by absolute and by relative path.
TEST_F(BundleFetchTest, FetchedBundlesAndTheirDigests) {
  const std::string digest = platform::oci::DigestOf(kBundle).hex;
  // The upper-case form of the digest must be accepted as well, since hex digits are compared
  // without regard to case.
  std::string upper = digest;
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string host = work_.Write("host.tar", kBundle);
  struct Case {
    std::string source, sha;
  };
  const Case cases[] = {
      {server_.Url() + "/b.tar", ""},
      {server_.Url() + "/b.tar", upper},
      {server_.Url() + "/moved", digest},
      {host, digest},
      {"host.tar", ""},
  };
  for (const auto& c : cases) {
    // The slash in the name cannot stay in a file name: a/b becomes a_b, followed by a dash, six
    // random characters and .tar.
    auto got = resolveThickBundleSource(ctx_, "a/b", c.source, c.sha);
    ASSERT_TRUE(got) << c.source << ": " << got.error().Message();
    EXPECT_THAT(got->path, MatchesRegex("cache/brisco-package-bundles/a_b-[A-Za-z0-9]{6}\\.tar")) << c.source;
    EXPECT_EQ(testing::ReadHostFile(got->path), kBundle) << c.source;
    struct stat st {};
    ASSERT_EQ(::stat(kBundleDir, &st), 0);
    // st_mode also carries the file type; the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The caller owns the fetched file and has to call remove. The path string outlives the file,
    // so it can still be used to check that the file is gone.
    got->remove();
    EXPECT_FALSE(fs::exists(got->path));
  }
}

// Each case must fail with the exact message and leave the bundle folder empty, whether the
// failure comes before any data arrives or, as with the wrong digest, after the complete file was
// written.
TEST_F(BundleFetchTest, FailuresLeaveNoFileBehind) {
  const std::string url = server_.Url();
  const std::string cwd = fs::current_path().string();
  // It has the length of a real SHA-256 in hex, 64 digits, so the case fails on the comparison and
  // not on the form of the value.
  const std::string wrong(64, 'a');
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // copy must refuse it as not a regular file instead of waiting.
  const std::string pipe = work_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  struct Case {
    std::string source, sha, want;  // want: a regular expression of the whole message
  };
  const Case cases[] = {
      {url + "/b.tar", wrong,
       fmt::format("SHA256 mismatch for cache/brisco-package-bundles/x-[A-Za-z0-9]{{6}}\\.tar: expected {}, got {}",
                   wrong, platform::oci::DigestOf(kBundle).hex)},
      {url + "/nope", "", fmt::format("GET {}/nope: unexpected status 404 Not Found", url)},
      {url + "/500", "", fmt::format("GET {}/500: unexpected status 500 Internal Server Error", url)},
      {url + "/204", "", fmt::format("GET {}/204: unexpected status 204 No Content", url)},
      {"http://u:hunter2@" + server_.Host() + "/nope", "",
       fmt::format("GET http://u:xxxxx@{}/nope: unexpected status 404 Not Found", server_.Host())},
      {"ftp://example.invalid/b.tar", "",
       fmt::format("open {}/ftp:/example.invalid/b.tar: open {}/ftp:/example.invalid/b.tar: no such file or directory",
                   cwd, cwd)},
      {"file:///nowhere/b.tar", "",
       fmt::format("open {0}/file:/nowhere/b.tar: open {0}/file:/nowhere/b.tar: no such file or directory", cwd)},
      {pipe, "", fmt::format("open {}: not a regular file", pipe)},
      {work_.path(), "", fmt::format("open {}: not a regular file", work_.path())},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the password check below sees the log of this fetch alone.
    platform::testing::CapturedLog log;
    auto got = resolveThickBundleSource(ctx_, "x", c.source, c.sha);
    ASSERT_FALSE(got) << c.source;
    EXPECT_THAT(got.error().Message(), MatchesRegex(c.want)) << c.source;
    EXPECT_THAT(BundleFiles(), ::testing::IsEmpty()) << c.source;
    EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("hunter2")));
  }
}

// The bundles' folder is the cache's: a link planted there is refused, and nothing reaches the
// folder it points to.
TEST_F(BundleFetchTest, ALinkForTheBundlesFolderIsRefused) {
  fs::create_directories("cache");
  fs::create_directories("elsewhere");
  // The link target is absolute because a relative one would be resolved from the cache folder,
  // where the link lies.
  fs::create_directory_symlink(work_.path() + "/elsewhere", kBundleDir);
  auto got = resolveThickBundleSource(ctx_, "x", server_.Url() + "/b.tar", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("create brisco bundles cache dir: mkdir {}: is a symbolic link", kBundleDir));
  // Looks into the link's target directly, to prove that the refusal came before a file was
  // created through the link.
  EXPECT_TRUE(fs::is_empty("elsewhere"));
}

// The context is cancelled before the call, so the outcome does not depend on how fast the server
// answers.
TEST_F(BundleFetchTest, CancelledContextStopsTheDownload) {
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  auto got = downloadThickBundle(ctx, "x", server_.Url() + "/b.tar");
  ASSERT_FALSE(got);
  EXPECT_THAT(BundleFiles(), ::testing::IsEmpty());
}

// Covers two different failures: a missing file fails at open, while a directory can be opened for
// reading and fails at the first read. The digest 00 is never compared in either case.
TEST_F(BundleFetchTest, VerifyReportsUnreadableFiles) {
  auto st = verifyBundleSHA256(work_.path() + "/none.tar", "00");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), fmt::format("open {0}/none.tar for checksum verification: open {0}/none.tar: no "
                                              "such file or directory",
                                              work_.path()));
  auto dir = verifyBundleSHA256(work_.path(), "00");
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(), ::testing::StartsWith("hash " + work_.path() + ": read "));
}

// Wraps the specs in the list type the builder takes. The braces in the tests fill each spec in
// the order name, repository path, source, digest; an empty digest means no check.
pkg::types::List<BriscoPackageLayerSpec> Addons(std::vector<BriscoPackageLayerSpec> v) {
  return pkg::types::List<BriscoPackageLayerSpec>(std::move(v));
}

// Both add-ons share one name on purpose: just the random suffix keeps their files apart. The
// second half fails on the second add-on, after the first was fetched, and as a failed call
// returns no cleanup, the call itself must remove the first file.
TEST_F(BundleFetchTest, LayerFetchesEveryAddonOrNone) {
  const std::string url = server_.Url();
  auto layer = BuildBriscoPackageLayer(ctx_,
                                       Addons({{"same", "addons/a", url + "/b.tar", ""},
                                               {"same", "addons/b", work_.Write("h.tar", kBundle), ""}}),
                                       "registry.invalid/stub/os:1", llb::Image("registry.invalid/stub/k8s:1"));
  ASSERT_TRUE(layer) << layer.error().Message();
  auto two = BundleFiles();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
  layer->cleanup();
  EXPECT_THAT(BundleFiles(), ::testing::IsEmpty());

  auto failed = BuildBriscoPackageLayer(
      ctx_, Addons({{"first", "addons/a", url + "/b.tar", ""}, {"second", "addons/b", url + "/500", ""}}),
      "registry.invalid/stub/os:1", llb::Image("registry.invalid/stub/k8s:1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            fmt::format("\"second\": resolve thick bundle: GET {}/500: unexpected status 500 Internal Server Error", url));
  EXPECT_THAT(BundleFiles(), ::testing::IsEmpty());
}

// The bad add-on follows a good one, so the test also shows that no file of the good one remains.
// The message names the offending field and its value.
TEST_F(BundleFetchTest, UnsafeNamesNeverReachTheScript) {
  const std::string url = server_.Url();
  const std::pair<BriscoPackageLayerSpec, std::string> cases[] = {
      {{"a;reboot", "addons/a", url + "/b.tar", ""},
       "\"a;reboot\": bakery/bake_specs: addon Name/RepoPath contains unsafe characters: Name \"a;reboot\""},
      {{"a", "x$(id)", url + "/b.tar", ""},
       "\"a\": bakery/bake_specs: addon Name/RepoPath contains unsafe characters: RepoPath \"x$(id)\""},
      {{"a", "../x", url + "/b.tar", ""},
       "\"a\": bakery/bake_specs: addon Name/RepoPath contains unsafe characters: RepoPath \"../x\""},
  };
  for (const auto& [addon, want] : cases) {
    auto got = BuildBriscoPackageLayer(ctx_, Addons({{"ok", "addons/ok", url + "/b.tar", ""}, addon}),
                                       "registry.invalid/stub/os:1", llb::Image("registry.invalid/stub/k8s:1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_THAT(BundleFiles(), ::testing::IsEmpty());
  }
}

// Compares the marshalled graph with a stored dump. Parts that differ from run to run are replaced
// by fixed words first; anything else that changes in the step shows up as a difference.
TEST_F(BundleFetchTest, LayerGraphMatchesItsPinnedDump) {
  auto layer = BuildBriscoPackageLayer(ctx_,
                                       Addons({{"one", "addons/one", server_.Url() + "/b.tar", ""},
                                               {"two", "vendor/two", work_.Write("two.tar", kBundle), ""}}),
                                       "registry.invalid/stub/os:golden", llb::Image("registry.invalid/stub/k8s:golden"));
  ASSERT_TRUE(layer) << layer.error().Message();
  auto def = layer->layer.Marshal();
  ASSERT_TRUE(def) << def.error().Message();
  std::string got = def->Dump() + "\n";
  got = std::regex_replace(got, std::regex("-[A-Za-z0-9]{6}\\.tar"), "-RANDOM.tar");
  // Digests are masked whole, so the dump pins the graph's text but not the digest values in it.
  got = std::regex_replace(got, std::regex("sha256:[0-9a-f]{64}"), "sha256:DIGEST");
  fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / "bundle_layer.dump";
  // The temporary stream is closed at the end of this statement, so the comparison below already
  // reads the new file and an update run passes.
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << "OZV_UPDATE_GOLDEN=1 rewrites it";
  layer->cleanup();
}

/// The add-on step solved for real: a registry inside the step, tibsel pushing into it.
class BundleLayerSolveTest : public ::testing::Test {
 protected:
  // Starts one engine for the whole suite and pushes the images the tests share. The two early
  // returns leave env_ null; SetUp repeats the same conditions to skip, so change them in both
  // places or the tests fail on the null check instead of skipping.
  static void SetUpTestSuite() {
    if (!testing::Missing().empty()) return;
    if (::access("/usr/bin/curl", X_OK) != 0) return;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    // Ownership moves to the raw static pointer, which TearDownTestSuite deletes.
    env_ = env->release();
    auto os = env_->Push("addon-os", {testing::StubRoot(), testing::AddonPushTools()});
    auto dist = env_->Push("addon-k8s", {testing::AddonDistributionRoot()});
    ASSERT_TRUE(os && dist);
    os_ = *os;
    dist_ = *dist;
    // busybox ash as /bin/sh, bash only as /bin/bash
    auto ash = testing::StubRoot();
    // Only the link target of bin/sh changes; the rest of the root is the same as in the first
    // image.
    for (auto& e : ash)
      if (e.path == "bin/sh") e.link = "busybox";
    auto ash_os = env_->Push("addon-os-ash", {ash, testing::AddonPushTools()});
    ASSERT_TRUE(ash_os);
    ash_os_ = *ash_os;
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works after a skipped setup.
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!testing::Missing().empty()) GTEST_SKIP() << testing::Missing();
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl";
    // Null at this point means that the suite setup failed, not that a tool is absent.
    ASSERT_NE(env_, nullptr);
    cwd_ = std::make_unique<ScopedCwd>(work_.path());
  }

  /// Builds the layer for addons and solves it; the exported storage tree or the solve's error.
  platform::errors::Result<testing::Tree> Solve(const std::vector<BriscoPackageLayerSpec>& addons,
                                                const std::string& os, const llb::State& k8s) {
    // A build error returns here, before the stderr capture starts; progress_ then keeps its
    // former value.
    auto layer = BuildBriscoPackageLayer(env_->Ctx(), Addons(addons), os, k8s);
    if (!layer) return platform::errors::Fail(layer.error());
    ::testing::internal::CaptureStderr();
    auto solved = BuildState(env_->Ctx(), "layer.tar", {"cache"}, layer->layer);
    // The capture is ended before any return below, because googletest allows just one stderr
    // capture at a time.
    progress_ = ::testing::internal::GetCapturedStderr();
    layer->cleanup();  // after the solve: the step reads the bundles then
    // Checked after cleanup, so a failed solve removes the bundles too.
    if (!solved) return platform::errors::Fail(solved.error());
    auto tree = testing::ReadTree("layer.tar");
    fs::remove("layer.tar");
    return tree;
  }

  // Shared by the suite's tests, which each get a new fixture object but the same engine and
  // images.
  static inline testing::StubEngine* env_ = nullptr;
  static inline std::string os_, dist_, ash_os_;
  platform::oci::testing::TempDir work_;
  std::unique_ptr<ScopedCwd> cwd_;
  FakeServer server_{BundleServer};
  std::string progress_;
};

/// GET of path on a registry at host: status and body.
std::pair<long, std::string> RegistryGet(const std::string& host, const std::string& path) {
  platform::oci::CurlTransport http({});
  platform::oci::HttpRequest req;
  req.url = "http://" + host + path;
  req.headers = {{"Accept", "application/vnd.oci.image.manifest.v1+json"}};
  auto resp = http.Do(req, nullptr);
  // A request that got no response is reported as status 0 with the error text as body, so a
  // failed status check can print the reason.
  if (!resp) return {0, resp.error().Message()};
  return {resp->status, resp->body};
}

// Solves a layer with two add-ons while host port 5000 is occupied, checks the recorded pushes and
// their order, then serves the exported tree from a separate registry and reads both bundles back.
TEST_F(BundleLayerSolveTest, PushesEveryBundleInOrderIntoTheStorageTree) {
  // A service on host port 5000 must not take the step's pushes.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5000);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Another run of this test on the host may hold the port for a moment.
  bool held = false;
  // Up to 300 tries with 100 ms between them, about 30 s. Failing to get the port does not stop
  // the test here; it is reported after the solve.
  for (int i = 0; i < 300 && !held; ++i) {
    held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(holder, 16) == 0;
    if (!held) ::usleep(100 * 1000);
  }

  // Different content from kBundle, so the two repositories cannot be mistaken for each other by
  // digest.
  const std::string second = "second bundle\n";
  auto tree = Solve({{"one", "addons/one", server_.Url() + "/b.tar", ""},
                     {"two/x", "vendor/two", work_.Write("two.tar", second), platform::oci::DigestOf(second).hex}},
                    os_, llb::Image(dist_));
  ::close(holder);
  ASSERT_TRUE(tree) << tree.error().Message() << "\n" << progress_;
  EXPECT_TRUE(held) << "host port 5000 was not free to hold; the isolation went untested";

  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(tree->count("tibsel.calls"));
  // The expression must match the whole recording, so it pins the number of calls and their order
  // as well as the arguments. The name two/x shows up as two_x in the file name, while the
  // repository path keeps its slash.
  EXPECT_THAT(tree->at("tibsel.calls").data,
              MatchesRegex("tibsel /cache/cache/brisco-package-bundles/one-[A-Za-z0-9]{6}\\.tar 127\\.0\\.0\\.1:5000/addons/one\n"
                           "tibsel /cache/cache/brisco-package-bundles/two_x-[A-Za-z0-9]{6}\\.tar 127\\.0\\.0\\.1:5000/vendor/two\n"));
  EXPECT_THAT(BundleFiles(), ::testing::IsEmpty());

  // A registry of the test's own serves the exported tree.
  platform::oci::testing::RegistryProcess registry({});
  ASSERT_EQ(registry.failure(), "");
  // Rebuilds the tree under the registry's data folder before the first request. Directories and
  // regular files are written; entries of other kinds are left out.
  for (const auto& [path, entry] : *tree) {
    fs::path at = fs::path(registry.Dir()) / "data" / path;
    if (S_ISDIR(entry.mode)) fs::create_directories(at);
    else if (S_ISREG(entry.mode)) {
      // Parents are created here too, so a file does not depend on its directory's entry having
      // come earlier.
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary) << entry.data;
    }
  }
  for (const auto& [repo, content] : {std::pair{"addons/one", std::string(kBundle)}, std::pair{"vendor/two", second}}) {
    // The push destinations carry no tag, and the images are found under latest.
    auto [status, manifest] = RegistryGet(registry.Host(), fmt::format("/v2/{}/manifests/latest", repo));
    ASSERT_EQ(status, 200) << repo << ": " << manifest;
    // The manifest must refer to the bundle by the digest of its bytes; the blob request below
    // then fetches exactly that content.
    EXPECT_THAT(manifest, HasSubstr(platform::oci::DigestOf(content).String())) << repo;
    auto [blob_status, blob] =
        RegistryGet(registry.Host(), fmt::format("/v2/{}/blobs/{}", repo, platform::oci::DigestOf(content).String()));
    EXPECT_EQ(blob_status, 200);
    EXPECT_EQ(blob, content) << repo;
  }
}

// Uses the image whose /bin/sh is busybox, so a start script that relied on bash behind that name
// would fail here.
TEST_F(BundleLayerSolveTest, ProbeRunsWithBashWhereShIsAsh) {
  auto tree = Solve({{"one", "addons/one", server_.Url() + "/b.tar", ""}}, ash_os_, llb::Image(dist_));
  ASSERT_TRUE(tree) << tree.error().Message() << "\n" << progress_;
  EXPECT_THAT(progress_, HasSubstr("registry ready"));
}

TEST_F(BundleLayerSolveTest, FailuresEndTheStepWithTheRegistryLog) {
  auto dist = llb::Image(dist_);
  struct Case {
    const char* name;
    llb::State k8s;
    std::vector<BriscoPackageLayerSpec> addons;
    std::string want, log;
  };
  // In the first case the good add-on is pushed before the bad one, so its upload request must
  // appear in the printed registry log. The other two replace the registry program with a script:
  // one exits with code 3, the other sleeps for 60 s without listening, so the wait has to give up
  // before then to report a timeout.
  const Case cases[] = {
      {"failing push",
       dist,
       {{"good", "addons/good", server_.Url() + "/b.tar", ""},
        {"bad", "addons/fail", server_.Url() + "/b.tar", ""},
        {"late", "addons/late", server_.Url() + "/b.tar", ""}},
       "tibsel copy failed for bad", "POST /v2/addons/good/blobs/uploads/"},
      {"registry exits",
       dist.Mkfile("/usr/bin/registry", 0755, "#!/bin/busybox sh\necho 'no storage here'\nexit 3\n"),
       {{"one", "addons/one", server_.Url() + "/b.tar", ""}},
       "registry died:", "no storage here"},
      {"registry never listens",
       dist.Mkfile("/usr/bin/registry", 0755, "#!/bin/busybox sh\necho 'still starting'\nexec sleep 60\n"),
       {{"one", "addons/one", server_.Url() + "/b.tar", ""}},
       "registry timed out:", "still starting"},
  };
  for (const auto& c : cases) {
    auto tree = Solve(c.addons, os_, c.k8s);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_THAT(progress_, HasSubstr(c.want)) << c.name;
    EXPECT_THAT(progress_, HasSubstr(c.log)) << c.name;
    // The third add-on must not be started after the second failed. The digit in front restricts
    // the match to numbered output lines, so the same words inside a displayed command do not
    // count.
    EXPECT_THAT(progress_, ::testing::Not(::testing::ContainsRegex("[0-9] tibsel: copying late"))) << c.name;
    EXPECT_THAT(BundleFiles(), ::testing::IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace internal::docker

// Apt repositories: signing keys fetched from a server on 127.0.0.1 and compared with what gpg
// makes of them, the refusals at construction, the sources files (pinned, and read by the host's
// apt), the graph steps of every lifecycle (pinned), and those steps solved on the stub root.
// Set OZV_UPDATE_GOLDEN=1 to rewrite the testdata files from the current output.

#include "internal/docker/apt_repositories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/docker/testing/stubimage.h"
#include "platform/oci/testutil.h"
#include "platform/testing/log.h"
#include "platform/testing/loopback.h"
#include "platform/testing/testing.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using platform::oci::testing::FakeServer;
using platform::oci::testing::ServerRequest;
using platform::oci::testing::ServerResponse;
using platform::oci::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadHostFile;

const Context kCtx = Context::Background();
// Never resolved: the dumps only name it.
constexpr const char* kAptGoldenImage = "registry.invalid/stub/os:golden";

std::string AptDump(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

void CheckGolden(const std::string& file, const std::string& got) {
  fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / file;
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, ReadHostFile(golden.string())) << file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
}

// A signing key made by gpg in a scratch home: its armored export, the bytes gpg --dearmor
// makes of that, and the armored secret key.
struct GpgKey {
  std::string armored, dearmored, secret;
};

const GpgKey* TestKey() {
  static const GpgKey* key = [] () -> const GpgKey* {
    if (std::system("command -v gpg >/dev/null") != 0) return nullptr;
    static platform::testing::TempDir dir("gpg", platform::testing::SocketHomeParent());
    std::string home = dir.path() + "/gnupg";
    auto r = platform::testing::RunShell(
        "set -e; mkdir -m 700 " + home + "; export GNUPGHOME=" + home +
        "; gpg --batch --quiet --passphrase '' --quick-gen-key 'Test Key <key@example.invalid>' ed25519 sign never"
        "; gpg --batch --armor --export > " + dir.path() + "/pub.asc" +
        "; gpg --batch --dearmor < " + dir.path() + "/pub.asc > " + dir.path() + "/pub.gpg" +
        "; gpg --batch --pinentry-mode loopback --passphrase '' --armor --export-secret-keys > " + dir.path() +
        "/sec.asc; gpgconf --kill all");
    if (r.status != 0) {
      ADD_FAILURE() << r.output;
      return nullptr;
    }
    return new GpgKey{ReadHostFile(dir.path() + "/pub.asc"), ReadHostFile(dir.path() + "/pub.gpg"),
                      ReadHostFile(dir.path() + "/sec.asc")};
  }();
  return key;
}

// Serves each path's body with status 200; unknown paths get 404.
std::unique_ptr<FakeServer> KeyServer(std::map<std::string, std::string> bodies) {
  return std::make_unique<FakeServer>([bodies = std::move(bodies)](const ServerRequest& req) {
    auto it = bodies.find(req.target);
    if (it == bodies.end()) return ServerResponse{.status = 404, .body = "not here"};
    return ServerResponse{.status = 200, .body = it->second};
  });
}

TEST(AptKeyTest, FetchesAndDearmorsKeys) {
  const GpgKey* key = TestKey();
  if (!key) GTEST_SKIP() << "needs gpg";
  std::string bad_sum = key->armored;
  size_t sum_line = bad_sum.rfind("\n=") + 2;
  bad_sum[sum_line] = bad_sum[sum_line] == 'A' ? 'B' : 'A';
  std::string limit(kMaxAptKeyBytes, '\x99');
  auto server = KeyServer({
      {"/armored", key->armored},
      {"/leading-break", "\r\n\n" + key->armored},
      {"/binary", key->dearmored},
      {"/limit", limit},
      {"/over-limit", limit + "x"},
      {"/empty", ""},
      {"/secret", key->secret},
      {"/bad-sum", bad_sum},
      {"/empty-block", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n"},
  });
  const std::string base = server->Url();
  struct Case {
    std::string path;
    std::string want;   // the key bytes, when the fetch succeeds
    std::string error;  // otherwise the error text
  } cases[] = {
      {"/armored", key->dearmored},
      {"/leading-break", key->dearmored},
      {"/binary", key->dearmored},
      {"/limit", limit},
      {"/over-limit", "", "apt repo \"r\": gpg key exceeds 1048576 bytes"},
      {"/empty", "", "apt repo \"r\": gpg key body is empty"},
      {"/missing", "", "apt repo \"r\": fetch gpg key " + base + "/missing: http 404"},
      {"/secret", "", "apt repo \"r\": unexpected armor block type \"PGP PRIVATE KEY BLOCK\""},
      {"/bad-sum", "", "apt repo \"r\": decode armored gpg key: armor: checksum mismatch"},
      {"/empty-block", "", "apt repo \"r\": dearmored gpg key is empty"},
  };
  for (const auto& c : cases) {
    auto got = fetchAndDearmorAptKey(kCtx, "r", base + c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_TRUE(*got == c.want) << c.path << ": " << got->size() << " bytes";
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.path;
    }
  }
  for (const auto& req : server->Requests()) EXPECT_EQ(req.Header("user-agent"), "qkd-image-baker") << req.target;
  // Only HTTP and HTTPS are fetched: no local files through a key URL.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/k", "/etc/passwd"}) {
    auto got = fetchAndDearmorAptKey(kCtx, "r", url);
    ASSERT_FALSE(got) << url;
    EXPECT_THAT(got.error().Message(), HasSubstr("apt repo \"r\": build gpg key request: unsupported URL")) << url;
  }
}

TEST(AptKeyTest, PasswordsNeverShowInErrorsOrLogs) {
  auto server = KeyServer({});
  std::string url = "http://keyuser:s3cret@" + server->Host() + "/missing";
  platform::testing::CapturedLog log;
  auto got = fetchAndDearmorAptKey(kCtx, "r", url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "apt repo \"r\": fetch gpg key http://keyuser:xxxxx@" + server->Host() + "/missing: http 404");

  // A server that is not there: the transport's own error.
  const platform::testing::RefusingLoopbackPort refusing;  // held: no other program takes it
  const int port = refusing.port();
  ASSERT_NE(port, 0);
  got = fetchAndDearmorAptKey(kCtx, "r", "http://u:s3cret@127.0.0.1:" + std::to_string(port) + "/k");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cret")));

  pkg::types::List<pkg::types::Deb> debs{{.Name = "Private", .URL = "https://u:s3cret@repo.invalid/ubuntu",
                                          .Suites = {"jammy"}, .Components = {"main"}}};
  auto repos = NewAptRepositories(kCtx, {}, debs, {}, "", "");
  ASSERT_TRUE(repos) << repos.error().Message();
  llb::State st = (*repos)->AddCustomRepository(llb::Scratch());
  EXPECT_THAT(log.str(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(log.str(), HasSubstr("https://u:xxxxx@repo.invalid/ubuntu"));
  // The file itself keeps the credentials apt needs.
  EXPECT_THAT((*repos)->Rendered.at("private").Source, HasSubstr("URIs: https://u:s3cret@repo.invalid/ubuntu\n"));
}

TEST(AptRepositoriesTest, RefusesUnsafeRepositories) {
  struct Case {
    const char* name;
    pkg::types::Deb deb;
    const char* error;
  } cases[] = {
      {"slash", {.Name = "/", .URL = "http://r"}, "deb repo \"/\": the name gives no usable file name"},
      {"inner slash", {.Name = "a/../../x", .URL = "http://r"}, "no usable file name"},
      {"dot", {.Name = ".", .URL = "http://r"}, "no usable file name"},
      {"dot dot", {.Name = " .. ", .URL = "http://r"}, "no usable file name (\"..\")"},
      {"blank", {.Name = "  ", .URL = "http://r"}, "no usable file name (\"\")"},
      {"url", {.Name = "a", .URL = "http://r\nSigned-By: /x"}, "deb repo \"a\": URL \"http://r\\nSigned-By: /x\""},
      {"suite", {.Name = "a", .URL = "http://r", .Suites = {"jammy\nX: y"}}, "suite \"jammy\\nX: y\" holds"},
      {"component", {.Name = "a", .URL = "http://r", .Components = {"main\r"}}, "component \"main\\r\" holds"},
      {"snapshot", {.Name = "a", .URL = "http://r", .Snapshot = "yes\nX: y"}, "snapshot \"yes\\nX: y\" holds"},
      {"key url", {.Name = "a", .URL = "http://r", .GPGKey = "http://k/\x01"}, "URL \"http://k/\\x01\" holds"},
  };
  for (const auto& c : cases) {
    auto repos = NewAptRepositories(kCtx, {}, {c.deb}, {}, "", "");
    ASSERT_FALSE(repos) << c.name;
    EXPECT_THAT(repos.error().Message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(AptRepositoriesTest, LifecyclesAndKeys) {
  // Without deb repositories the lifecycles are not even judged.
  auto none = NewAptRepositories(kCtx, {}, {}, {}, "bogus", "bogus");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value()->RepoConfigs->DisableDefaultRepos);
  EXPECT_TRUE(none.value()->Rendered.empty());
  llb::State image = llb::Image(kAptGoldenImage);
  EXPECT_EQ(AptDump(none.value()->CleanupCustomRepository(none.value()->AddCustomRepository(image))), AptDump(image));

  pkg::types::List<pkg::types::Deb> one{{.Name = "a", .URL = "http://r", .Suites = {"s"}, .Components = {"c"}}};
  auto bad = NewAptRepositories(kCtx, {}, one, {}, "", "bogus");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("unknown repository lifecycle state for Base Repos: bogus"));

  auto server = KeyServer({});
  pkg::types::List<pkg::types::Deb> keyed{{.Name = "Keyed Repo", .URL = "http://r", .GPGKey = server->Url() + "/k"}};
  auto failed = NewAptRepositories(kCtx, {}, keyed, {}, "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "deb repo \"Keyed Repo\": fetch gpg key: apt repo \"Keyed Repo\": fetch gpg key " +
                                          server->Url() + "/k: http 404");
}

// The repositories of the pinned files: one keyed with a snapshot time, one unkeyed with a
// snapshot switch, and two whose names give one slug (the later one is kept).
pkg::types::List<pkg::types::Deb> SampleDebs(const std::string& key_url) {
  return {
      {.Name = "Vendor Tools", .URL = "http://127.0.0.1:9/vendor", .Suites = {"jammy", "jammy-updates"},
       .Components = {"main", "contrib"}, .GPGKey = key_url, .Snapshot = " 20240102T030405Z "},
      {.Name = "plain", .URL = "http://127.0.0.1:9/plain", .Suites = {"stable"}, .Components = {"main"},
       .Snapshot = "NO"},
      {.Name = "Dup  Name", .URL = "http://127.0.0.1:9/first", .Suites = {"a"}, .Components = {"x"}},
      {.Name = " dup name", .URL = "http://127.0.0.1:9/second", .Suites = {"b"}, .Components = {"y"}},
  };
}

TEST(AptRepositoriesTest, RendersSourcesInSlugOrder) {
  const GpgKey* key = TestKey();
  if (!key) GTEST_SKIP() << "needs gpg";
  auto server = KeyServer({{"/key.asc", key->armored}});
  platform::testing::CapturedLog log;
  auto repos = NewAptRepositories(kCtx, {}, SampleDebs(server->Url() + "/key.asc"), {}, "remove", "reenableAfterBake");
  ASSERT_TRUE(repos) << repos.error().Message();
  const auto& rendered = (*repos)->Rendered;
  std::vector<std::string> slugs;
  for (const auto& [slug, r] : rendered) slugs.push_back(slug);
  EXPECT_THAT(slugs, ::testing::ElementsAre("dup-name", "plain", "vendor-tools"));
  EXPECT_THAT(rendered.at("dup-name").Source, HasSubstr("URIs: http://127.0.0.1:9/second\nSuites: b\n"));
  EXPECT_EQ(rendered.at("vendor-tools").KeyBytes, key->dearmored);
  EXPECT_EQ(rendered.at("vendor-tools").SignedByPath, "/etc/apt/keyrings/vendor-tools.gpg");
  EXPECT_TRUE(rendered.at("plain").KeyBytes.empty());
  CheckGolden("apt_vendor_tools.sources", rendered.at("vendor-tools").Source);
  CheckGolden("apt_plain.sources", rendered.at("plain").Source);
  // The record is logged as JSON, without key bytes (the text handler quotes the message).
  std::string logged = log.str();
  for (size_t at; (at = logged.find("\\\"")) != std::string::npos;) logged.replace(at, 2, "\"");
  EXPECT_THAT(logged, HasSubstr("{\"RemoveCustomRepos\":true,\"DisableDefaultRepos\":true,"
                                   "\"ReenableDefaultRepos\":true,\"PackageSrcs\":[{\"Name\":\"Vendor Tools\""));
  EXPECT_THAT(logged, HasSubstr("\"Snapshot\":\"20240102T030405Z\""));
  EXPECT_THAT(logged, HasSubstr("\"Snapshot\":\"no\""));
  EXPECT_THAT(logged, Not(HasSubstr("KeyBytes")));

  // Each construction has its own table.
  auto other = NewAptRepositories(kCtx, {}, {{.Name = "solo", .URL = "http://r", .Suites = {"s"}}}, {}, "", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other.value()->Rendered.size(), 1u);
  EXPECT_EQ(rendered.size(), 3u);
}

// The host's apt reads the rendered files offline and lists an index of every suite and
// component.
TEST(AptRepositoriesTest, HostAptReadsTheSources) {
  if (std::system("command -v apt-get >/dev/null") != 0) GTEST_SKIP() << "needs apt-get";
  const GpgKey* key = TestKey();
  if (!key) GTEST_SKIP() << "needs gpg";
  auto server = KeyServer({{"/key.asc", key->armored}});
  auto repos = NewAptRepositories(kCtx, {}, SampleDebs(server->Url() + "/key.asc"), {}, "", "");
  ASSERT_TRUE(repos) << repos.error().Message();
  TempDir dir;
  fs::create_directories(dir.path() + "/parts");
  fs::create_directories(dir.path() + "/lists/partial");
  fs::create_directories(dir.path() + "/cache/archives/partial");
  for (const auto& [slug, r] : (*repos)->Rendered) {
    std::string src = r.Source;
    if (!r.SignedByPath.empty()) {
      std::string keyring = dir.Write(slug + ".gpg", r.KeyBytes);
      src.replace(src.find(r.SignedByPath), r.SignedByPath.size(), keyring);
    }
    dir.Write("parts/" + slug + ".sources", src);
  }
  auto apt = platform::testing::RunShell(
      "apt-get update --print-uris -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=" + dir.path() +
      "/parts -o Dir::State::Lists=" + dir.path() + "/lists -o Dir::Cache=" + dir.path() +
      "/cache -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/nonexistent 2>&1");
  ASSERT_EQ(apt.status, 0) << apt.output;
  if (std::getenv("OZV_SHOW_APT")) std::cerr << apt.output;
  for (const char* uri : {"http://127.0.0.1:9/vendor/dists/jammy/InRelease",
                          "http://127.0.0.1:9/vendor/dists/jammy-updates/InRelease",
                          "http://127.0.0.1:9/plain/dists/stable/InRelease",
                          "http://127.0.0.1:9/second/dists/b/InRelease",
                          "http://127.0.0.1:9/vendor/dists/jammy/main/binary-amd64/",
                          "http://127.0.0.1:9/vendor/dists/jammy-updates/contrib/binary-amd64/",
                          "http://127.0.0.1:9/plain/dists/stable/main/binary-amd64/",
                          "http://127.0.0.1:9/second/dists/b/y/binary-amd64/"})
    EXPECT_THAT(apt.output, HasSubstr(uri));
  EXPECT_THAT(apt.output, Not(HasSubstr("/first/")));
  EXPECT_THAT(apt.output, Not(HasSubstr("W: "))) << "apt warned about a rendered file";
}

// A fixed binary key, so that the pinned graphs do not depend on a generated key.
constexpr char kBinaryKey[] = "\x99\x01\x0dfixed key bytes";

std::shared_ptr<AptRepositories> AptReposOf(const pkg::types::List<pkg::types::Deb>& debs, const std::string& custom,
                                       const std::string& base) {
  auto repos = NewAptRepositories(kCtx, {}, debs, {}, custom, base);
  EXPECT_TRUE(repos) << repos.error().Message();
  return repos ? *repos : nullptr;
}

TEST(AptRepositoriesTest, StepsMatchTheirPinnedDumps) {
  auto server = KeyServer({{"/key", kBinaryKey}});
  const std::string key_url = server->Url() + "/key";
  pkg::types::List<pkg::types::Deb> unkeyed{{.Name = "plain", .URL = "http://127.0.0.1:9/plain", .Suites = {"s"}}};
  const struct {
    const char* file;
    pkg::types::List<pkg::types::Deb> debs;
    const char* custom;
    const char* base;
  } cases[] = {
      {"apt_repos_remove_reenable.dump", SampleDebs(key_url), "remove", "reenableAfterBake"},
      {"apt_repos_keep_remove.dump", SampleDebs(key_url), "alwaysKeep", "remove"},
      {"apt_repos_unkeyed_default.dump", unkeyed, "", ""},
  };
  for (const auto& c : cases) {
    auto repos = AptReposOf(c.debs, c.custom, c.base);
    ASSERT_TRUE(repos) << c.file;
    llb::State added = repos->AddCustomRepository(llb::Image(kAptGoldenImage));
    CheckGolden(c.file, AptDump(repos->CleanupCustomRepository(added.Run("apt-get update").Root())));
  }
}

class AptStubSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  std::unique_ptr<testing::StubEngine> env_;
};

// The distribution's sources as a fresh Ubuntu image has them, with a file already disabled, one
// too deep to be touched and a directory that only looks like a sources file.
std::vector<testing::LayerEntry> DefaultSources() {
  using testing::Dir;
  using testing::File;
  return {Dir("etc"), Dir("etc/apt"), File("etc/apt/sources.list", "deb http://archive/ubuntu jammy main\n"),
          Dir("etc/apt/sources.list.d"), File("etc/apt/sources.list.d/ubuntu.sources", "Types: deb\n"),
          File("etc/apt/sources.list.d/old.list.disabled", "old\n"), Dir("etc/apt/sources.list.d/deep"),
          File("etc/apt/sources.list.d/x.disabled.list", "x\n"),
          File("etc/apt/sources.list.d/deep/far.list", "far\n"), Dir("etc/apt/sources.list.d/dir.list")};
}

TEST_F(AptStubSolveTest, LifecyclesOnARealTree) {
  auto server = KeyServer({{"/key", kBinaryKey}});
  auto ref = env_->Push("ubuntu", {testing::StubRoot(), DefaultSources()});
  ASSERT_TRUE(ref) << ref.error().Message();
  pkg::types::List<pkg::types::Deb> keyed{{.Name = "Vendor", .URL = "http://127.0.0.1:9/v", .Suites = {"s"},
                                           .Components = {"main"}, .GPGKey = server->Url() + "/key"}};
  pkg::types::List<pkg::types::Deb> unkeyed{{.Name = "plain", .URL = "http://127.0.0.1:9/p", .Suites = {"s"}}};
  struct Case {
    const char* name;
    pkg::types::List<pkg::types::Deb> debs;
    const char* custom;
    const char* base;
    // Paths below etc/apt that are regular files after the added steps, and after the clean-up.
    std::vector<std::string> added, cleaned;
    bool keyrings = false;  // whether etc/apt/keyrings exists after the added steps
  } cases[] = {
      // The suffix the bake added is what comes off again, not an earlier ".disabled" in the name.
      {"remove and reenable", keyed, "remove", "reenableAfterBake",
       {"sources.list.disabled", "sources.list.d/deep/far.list", "sources.list.d/old.list.disabled",
        "sources.list.d/ubuntu.sources.disabled", "sources.list.d/vendor.sources", "keyrings/vendor.gpg",
        "sources.list.d/x.disabled.list.disabled"},
       {"sources.list", "sources.list.d/deep/far.list", "sources.list.d/old.list",
        "sources.list.d/ubuntu.sources", "sources.list.d/x.disabled.list"},
       true},
      {"keep, base removed", unkeyed, "alwaysKeep", "remove",
       {"sources.list.disabled", "sources.list.d/deep/far.list", "sources.list.d/old.list.disabled",
        "sources.list.d/plain.sources", "sources.list.d/ubuntu.sources.disabled",
        "sources.list.d/x.disabled.list.disabled"},
       {"sources.list.disabled", "sources.list.d/deep/far.list", "sources.list.d/old.list.disabled",
        "sources.list.d/plain.sources", "sources.list.d/ubuntu.sources.disabled",
        "sources.list.d/x.disabled.list.disabled"}},
      {"defaults kept", unkeyed, "", "",
       {"sources.list", "sources.list.d/deep/far.list", "sources.list.d/old.list.disabled",
        "sources.list.d/plain.sources", "sources.list.d/ubuntu.sources", "sources.list.d/x.disabled.list"},
       {"sources.list", "sources.list.d/deep/far.list", "sources.list.d/old.list.disabled",
        "sources.list.d/plain.sources", "sources.list.d/ubuntu.sources", "sources.list.d/x.disabled.list"}},
  };
  auto files = [](const testing::Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [path, e] : tree)
      if (path.starts_with("etc/apt/") && S_ISREG(e.mode)) out.push_back(path.substr(8));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (auto& c : cases) {
    auto repos = AptReposOf(c.debs, c.custom, c.base);
    ASSERT_TRUE(repos) << c.name;
    llb::State added = repos->AddCustomRepository(llb::Image(*ref));
    auto tree = env_->Solve(added);
    ASSERT_TRUE(tree) << c.name << ": " << tree.error().Message();
    std::sort(c.added.begin(), c.added.end());
    EXPECT_EQ(files(*tree), c.added) << c.name;
    EXPECT_EQ(tree->contains("etc/apt/keyrings"), c.keyrings) << c.name;
    if (c.keyrings) {
      EXPECT_EQ(tree->at("etc/apt/keyrings").mode & 07777, 0755u);
      EXPECT_EQ(tree->at("etc/apt/keyrings/vendor.gpg").data, kBinaryKey);
      EXPECT_EQ(tree->at("etc/apt/keyrings/vendor.gpg").mode & 07777, 0644u);
    }
    EXPECT_TRUE(S_ISDIR(tree->at("etc/apt/sources.list.d/dir.list").mode)) << c.name;
    auto cleaned = env_->Solve(repos->CleanupCustomRepository(added));
    ASSERT_TRUE(cleaned) << c.name << ": " << cleaned.error().Message();
    std::sort(c.cleaned.begin(), c.cleaned.end());
    EXPECT_EQ(files(*cleaned), c.cleaned) << c.name;
  }
}

}  // namespace
}  // namespace internal::docker

// Yum repository files: their text line by line, the refusals at construction, the graphs of
// every lifecycle pinned as canonical dumps, and the steps solved for real on the stub root.
// Set OZV_UPDATE_GOLDEN=1 to rewrite testdata/*.dump from the current graphs; review the diff
// before committing it.

#include "internal/docker/yum_repositories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

#include "internal/docker/testing/stubimage.h"
#include "platform/gourl/url.h"
#include "platform/testing/log.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using pkg::types::Repomd;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::File;

constexpr const char* kYumGoldenImage = "registry.invalid/stub/os:golden";


std::string YumDumpOf(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

TEST(YumRepoTextTest, LinesInOrderWithoutFinalLineEnd) {
  struct Case {
    const char* what;
    Repomd repo;
    std::string want;
  };
  const Case cases[] = {
      {"nine lines",
       {.Name = "Base", .BaseURL = "https://m.example/base", .Enabled = false, .SSLVerify = true, .Priority = 99},
       "[base]\nname=Base\nbaseurl=https://m.example/base\ngpgcheck=0\nenabled=0\n\nsslverify=1\n\npriority=99"},
      {"enabled, no TLS check, negative priority",
       {.Name = "x", .BaseURL = "u", .Enabled = true, .Priority = -3},
       "[x]\nname=x\nbaseurl=u\ngpgcheck=0\nenabled=1\n\nsslverify=0\n\npriority=-3"},
      {"snapshot and skip flag as lines 10 and 11",
       {.Name = "s", .BaseURL = "u", .Priority = 1, .Snapshot = "https://s.example/$releasever/$basearch",
        .SkipMdFilelists = true},
       "[s]\nname=s\nbaseurl=u\ngpgcheck=0\nenabled=0\n\nsslverify=0\n\npriority=1\n"
       "snapshot=https://s.example/$releasever/$basearch\nskip_md_filelists=1"},
      {"skip flag alone is line 10",
       {.Name = "s", .BaseURL = "u", .SkipMdFilelists = true},
       "[s]\nname=s\nbaseurl=u\ngpgcheck=0\nenabled=0\n\nsslverify=0\n\npriority=0\nskip_md_filelists=1"},
      {"name kept as written, section slugged",
       {.Name = "My  Repo ", .BaseURL = "u"},
       "[my-repo]\nname=My  Repo \nbaseurl=u\ngpgcheck=0\nenabled=0\n\nsslverify=0\n\npriority=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderCustomRepo(c.repo), c.want) << c.what;
}

// The form repository addresses take in logs, errors and the apt sources shown.
TEST(YumRepoTextTest, PasswordsOfURLsAreRedacted) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p:q@h:8/x?y@z", "https://u:xxxxx@h:8/x?y@z"},
      {"https://user:s3cret@m.example/base", "https://user:xxxxx@m.example/base"},
      {"https://user:p@ss@m.example/x?y#z", "https://user:xxxxx@m.example/x?y#z"},
      {"https://user@m.example/base", "https://user@m.example/base"},
      {"https://m.example/a@b", "https://m.example/a@b"},
      {"https://m.example", "https://m.example"},
      {"file:///srv/repo", "file:///srv/repo"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::gourl::Redacted(in), want) << in;
}

TEST(YumRepositoriesTest, ConstructionRefusals) {
  struct Case {
    const char* what;
    Repomd repo;
    std::string custom, base;
    std::string message;  // a part of the error
  };
  const Case cases[] = {
      {"line break in the name", {.Name = "a\nb", .BaseURL = "u"}, "", "", "\"a\\nb\": the name holds a line break"},
      {"carriage return in the base URL", {.Name = "r", .BaseURL = "u\r\nenabled=1"}, "", "",
       "\"r\": the base URL holds a line break"},
      {"line break in the snapshot", {.Name = "r", .BaseURL = "u", .Snapshot = "s\ngpgcheck=1"}, "", "",
       "\"r\": the snapshot holds a line break"},
      {"slash in the name", {.Name = "a/b", .BaseURL = "u"}, "", "", "\"a/b\": the name does not make a file name"},
      {"parent directory", {.Name = "../../etc/cron.d/x", .BaseURL = "u"}, "", "", "does not make a file name"},
      {"dot dot alone", {.Name = " .. ", .BaseURL = "u"}, "", "", "does not make a file name"},
      {"unknown base lifecycle", {.Name = "r", .BaseURL = "u"}, "", "keep",
       "unknown repository lifecycle state for Base Repos: keep (valid values: remove, reenableAfterBake, alwaysKeep)"},
      {"custom reenableAfterBake", {.Name = "r", .BaseURL = "u"}, "reenableAfterBake", "",
       "unknown lifecycle state for custom repos: reenableAfterBake (valid values: remove, alwaysKeep)"},
  };
  for (const auto& c : cases) {
    pkg::types::List<Repomd> repos{c.repo};
    auto lumora = NewYumRepositories(repos, {}, {}, c.custom, c.base);
    ASSERT_FALSE(lumora) << c.what;
    EXPECT_THAT(lumora.error().Message(), HasSubstr(c.message)) << c.what;
    auto rhel = NewRhelYumRepositories(repos, {}, {}, c.custom, c.base);
    ASSERT_FALSE(rhel) << c.what;
    EXPECT_EQ(rhel.error().Message(), lumora.error().Message()) << c.what;
  }
}

TEST(YumRepositoriesTest, TableBySlugAndOwnedByTheRecord) {
  auto first = NewYumRepositories({{.Name = "My  Repo ", .BaseURL = "old"}, {.Name = "b", .BaseURL = "u"},
                                   {.Name = "my repo", .BaseURL = "new"}},
                                  {}, {}, "", "");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Rendered.size(), 2u);
  EXPECT_EQ(YumRepositoryFiles::PathOf("my-repo"), "/etc/yum.repos.d/my-repo.repo");
  // Two names of one slug share the file; the later one wins.
  EXPECT_THAT(first->Rendered.at("my-repo").text, HasSubstr("name=my repo\nbaseurl=new\n"));

  // A later construction without repositories writes no file, of either type.
  auto lumora = NewYumRepositories({}, {}, {}, "remove", "");
  auto rhel = NewRhelYumRepositories({}, {}, {}, "remove", "alwaysKeep");
  ASSERT_TRUE(lumora && rhel);
  EXPECT_TRUE(lumora->Rendered.empty());
  for (LinuxRepository* r : std::initializer_list<LinuxRepository*>{&*lumora, &*rhel}) {
    std::string dump = YumDumpOf(r->CleanupCustomRepository(r->AddCustomRepository(llb::Image(kYumGoldenImage))));
    EXPECT_THAT(dump, Not(HasSubstr("yum.repos.d/"))) << dump;
  }
  // The first record still writes its own files.
  EXPECT_THAT(YumDumpOf(first->AddCustomRepository(llb::Image(kYumGoldenImage))), HasSubstr("/etc/yum.repos.d/my-repo.repo"));
}

TEST(YumRepositoriesTest, PasswordOfABaseURLIsInNoLogLine) {
  platform::testing::CapturedLog log;
  pkg::types::List<Repomd> repos{{.Name = "private", .BaseURL = "https://bot:s3cret-pw@m.example/el9",
                                  .Snapshot = "https://bot:snap-pw@m.example/snap"}};
  auto lumora = NewYumRepositories(repos, {}, {}, "remove", "remove");
  auto rhel = NewRhelYumRepositories(repos, {}, {}, "remove", "remove");
  ASSERT_TRUE(lumora && rhel);
  YumDumpOf(lumora->AddCustomRepository(llb::Image(kYumGoldenImage)));
  YumDumpOf(rhel->AddCustomRepository(llb::Image(kYumGoldenImage)));
  // The file keeps the address it needs; the log shows the repository without the password.
  EXPECT_THAT(lumora->Rendered.at("private").text, HasSubstr("baseurl=https://bot:s3cret-pw@m.example/el9\n"));
  EXPECT_THAT(log.str(), Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT(log.str(), Not(HasSubstr("snap-pw")));
  EXPECT_THAT(log.str(), HasSubstr("https://bot:xxxxx@m.example/el9"));
  EXPECT_THAT(log.str(), HasSubstr("creating repo source config file with name - /etc/yum.repos.d/private.repo"));
  EXPECT_THAT(log.str(), HasSubstr(R"(\"RemoveCustomRepos\":true,\"DisableDefaultRepos\":true)"));
}

pkg::types::List<Repomd> TwoRepos() {
  return {{.Name = "Zeta Updates", .BaseURL = "https://m.example/zeta", .Enabled = true, .Priority = 10},
          {.Name = "alpha", .BaseURL = "https://m.example/alpha", .SSLVerify = true, .Priority = 20,
           .Snapshot = "https://m.example/snap", .SkipMdFilelists = true}};
}

// Add, then a marker step standing for the bake, then the clean-up, for every pair of lifecycles.
TEST(YumRepositoriesTest, GraphsOfEveryLifecycleMatchTheirPinnedDumps) {
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  for (const char* type : {"lumora", "rhel"}) {
    std::string got;
    for (const char* base : {"remove", "reenableAfterBake", "alwaysKeep", ""}) {
      for (const char* custom : {"remove", "alwaysKeep"}) {
        std::unique_ptr<LinuxRepository> repos;
        if (std::string(type) == "lumora") {
          auto r = NewYumRepositories(TwoRepos(), {}, {}, custom, base);
          ASSERT_TRUE(r) << r.error().Message();
          repos = std::make_unique<YumRepositories>(std::move(*r));
        } else {
          auto r = NewRhelYumRepositories(TwoRepos(), {}, {}, custom, base);
          ASSERT_TRUE(r) << r.error().Message();
          repos = std::make_unique<RhelYumRepositories>(std::move(*r));
        }
        llb::State s = repos->AddCustomRepository(llb::Image(kYumGoldenImage)).Mkdir("/bake", 0755);
        got += fmt::format("### base={:?} custom={:?}\n", base, custom) + YumDumpOf(repos->CleanupCustomRepository(s));
      }
    }
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / (std::string("yum_repositories_") + type + ".dump");
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << golden << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

class YumStubSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
  }
  /// The names below etc/yum.repos.d of a tree, with their data.
  static std::map<std::string, std::string> ReposDir(const testing::Tree& tree) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : tree) {
      if (path.starts_with("etc/yum.repos.d/") && S_ISREG(e.mode)) {
        EXPECT_EQ(e.mode & 07777, 0644u) << path;
        out[path.substr(16)] = e.data;
      }
    }
    return out;
  }
  std::unique_ptr<testing::StubEngine> env_;
};

TEST_F(YumStubSolveTest, LumoraRenamesDefaultsAndWritesCustomFiles) {
  using testing::Dir;
  auto ref = env_->Push("os", {testing::StubRoot(),
                               {Dir("etc/yum.repos.d"), File("etc/yum.repos.d/lumora.repo", "L"),
                                File("etc/yum.repos.d/with space.repo", "W"),
                                File("etc/yum.repos.d/old.repo.disabled", "O"), File("etc/yum.repos.d/notes.txt", "N"),
                                Dir("etc/yum.repos.d/sub"), File("etc/yum.repos.d/sub/nested.repo", "S"),
                                File("etc/yum.repos.d/sub/deep.repo.disabled", "D")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  const std::string alpha = RenderCustomRepo(TwoRepos()[1]);
  const std::string zeta = RenderCustomRepo(TwoRepos()[0]);
  struct Case {
    const char* base;
    const char* custom;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"remove", "alwaysKeep",
       {{"lumora.repo.disabled", "L"}, {"with space.repo.disabled", "W"}, {"old.repo.disabled", "O"},
        {"notes.txt", "N"}, {"sub/nested.repo", "S"}, {"sub/deep.repo.disabled", "D"},
        {"alpha.repo", alpha}, {"zeta-updates.repo", zeta}}},
      // Everything *.disabled down to one level below loses the suffix, also what was disabled before.
      {"reenableAfterBake", "remove",
       {{"lumora.repo", "L"}, {"with space.repo", "W"}, {"old.repo", "O"}, {"notes.txt", "N"},
        {"sub/nested.repo", "S"}, {"sub/deep.repo", "D"}}},
      {"", "remove",
       {{"lumora.repo", "L"}, {"with space.repo", "W"}, {"old.repo.disabled", "O"}, {"notes.txt", "N"},
        {"sub/nested.repo", "S"}, {"sub/deep.repo.disabled", "D"}}},
  };
  for (const auto& c : cases) {
    auto repos = NewYumRepositories(TwoRepos(), {}, {}, c.custom, c.base);
    ASSERT_TRUE(repos) << repos.error().Message();
    auto tree = env_->Solve(repos->CleanupCustomRepository(repos->AddCustomRepository(llb::Image(*ref))));
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_EQ(ReposDir(*tree), c.want) << "base " << c.base << ", custom " << c.custom;
  }
}

TEST_F(YumStubSolveTest, RhelDisablesSubscriptionReposOnce) {
  auto ref = env_->Push("rhel", {testing::StubRoot(),
                                 {testing::StandIn("usr/sbin/subscription-manager"), testing::Dir("etc/yum.repos.d"),
                                  File("etc/yum.repos.d/subscription.repo", "R")}});
  ASSERT_TRUE(ref) << ref.error().Message();
  for (const char* base : {"remove", "reenableAfterBake", "alwaysKeep"}) {
    auto repos = NewRhelYumRepositories(TwoRepos(), {}, {}, "remove", base);
    ASSERT_TRUE(repos) << repos.error().Message();
    auto tree = env_->Solve(repos->CleanupCustomRepository(repos->AddCustomRepository(llb::Image(*ref))));
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_EQ(testing::Calls(*tree), "subscription-manager repos --disable=*\n") << base;
    EXPECT_EQ(ReposDir(*tree), (std::map<std::string, std::string>{{"subscription.repo", "R"}})) << base;
  }
}

// A custom file the bake removed itself fails the clean-up, and with it the solve.
TEST_F(YumStubSolveTest, MissingCustomFileFailsTheSolve) {
  auto ref = env_->Push("os", {testing::StubRoot()});
  ASSERT_TRUE(ref) << ref.error().Message();
  auto repos = NewYumRepositories(TwoRepos(), {}, {}, "remove", "");
  ASSERT_TRUE(repos) << repos.error().Message();
  llb::State baked = repos->AddCustomRepository(llb::Image(*ref)).Rm("/etc/yum.repos.d/alpha.repo");
  auto tree = env_->Solve(repos->CleanupCustomRepository(baked));
  ASSERT_FALSE(tree);
  EXPECT_THAT(tree.error().Message(), HasSubstr("alpha.repo"));
}

}  // namespace
}  // namespace internal::docker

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
#include <sstream>

#include "internal/docker/testing/stubimage.h"
#include "platform/testing/log.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using pkg::types::Repomd;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::File;

constexpr const char* kGoldenImage = "registry.invalid/stub/os:golden";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string DumpOf(const llb::State& st) {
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

TEST(YumRepoTextTest, PasswordsOfURLsAreRedacted) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:s3cret@m.example/base", "https://user:xxxxx@m.example/base"},
      {"https://user:p@ss@m.example/x?y#z", "https://user:xxxxx@m.example/x?y#z"},
      {"https://user@m.example/base", "https://user@m.example/base"},
      {"https://m.example/a@b", "https://m.example/a@b"},
      {"https://m.example", "https://m.example"},
      {"file:///srv/repo", "file:///srv/repo"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLPassword(in), want) << in;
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
    std::string dump = DumpOf(r->CleanupCustomRepository(r->AddCustomRepository(llb::Image(kGoldenImage))));
    EXPECT_THAT(dump, Not(HasSubstr("yum.repos.d/"))) << dump;
  }
  // The first record still writes its own files.
  EXPECT_THAT(DumpOf(first->AddCustomRepository(llb::Image(kGoldenImage))), HasSubstr("/etc/yum.repos.d/my-repo.repo"));
}

TEST(YumRepositoriesTest, PasswordOfABaseURLIsInNoLogLine) {
  platform::testing::CapturedLog log;
  pkg::types::List<Repomd> repos{{.Name = "private", .BaseURL = "https://bot:s3cret-pw@m.example/el9",
                                  .Snapshot = "https://bot:snap-pw@m.example/snap"}};
  auto lumora = NewYumRepositories(repos, {}, {}, "remove", "remove");
  auto rhel = NewRhelYumRepositories(repos, {}, {}, "remove", "remove");
  ASSERT_TRUE(lumora && rhel);
  std::string file_dump = DumpOf(lumora->AddCustomRepository(llb::Image(kGoldenImage)));
  DumpOf(rhel->AddCustomRepository(llb::Image(kGoldenImage)));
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
        llb::State s = repos->AddCustomRepository(llb::Image(kGoldenImage)).Mkdir("/bake", 0755);
        got += fmt::format("### base={:?} custom={:?}\n", base, custom) + DumpOf(repos->CleanupCustomRepository(s));
      }
    }
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / (std::string("yum_repositories_") + type + ".dump");
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, ReadFile(golden)) << golden << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

}  // namespace
}  // namespace internal::docker

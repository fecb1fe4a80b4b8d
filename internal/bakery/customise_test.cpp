// Service and file steps: the systemctl calls and file writes they add, their failures, and the
// file fetcher against a server on 127.0.0.1. The graphs of both are pinned as dumps; set
// OZV_UPDATE_GOLDEN=1 to rewrite testdata/customise/*.dump and review the diff.

#include "platform/gocompat/base64.h"
#include "internal/bakery/customise.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/docker/testing/stubimage.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/oci/testutil.h"
#include "platform/testing/log.h"
#include "platform/testing/loopback.h"

namespace internal::bakery {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pkg::types::FileSpec;
using pkg::types::List;
using pkg::types::ServiceSpec;
using platform::oci::testing::FakeServer;
using platform::oci::testing::ServerRequest;
using platform::oci::testing::ServerResponse;
using platform::oci::testing::TempDir;

constexpr const char* kGoldenImage = "registry.invalid/stub/os:golden";

std::string ReadText(const fs::path& p) {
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

/// The steps of a linear graph in order, one line each: "run a b c", "mkdir /p 755 parents",
/// "mkfile /p 644 <content>".
std::vector<std::string> Steps(const llb::State& st) {
  std::vector<std::string> out;
  auto dump = nlohmann::json::parse(DumpOf(st));
  for (const auto& op : dump["ops"]) {
    if (op.contains("exec")) {
      std::string line = "run";
      for (const auto& a : op["exec"]["meta"]["args"]) line += " " + a.get<std::string>();
      out.push_back(line);
    } else if (op.contains("file")) {
      for (const auto& a : op["file"]["actions"]) {
        if (a.contains("mkdir"))
          out.push_back(fmt::format("mkdir {} {:o}{}", a["mkdir"]["path"].get<std::string>(), a["mkdir"]["mode"].get<int>(),
                                    a["mkdir"]["makeParents"].get<bool>() ? " parents" : ""));
        if (a.contains("mkfile")) {
          auto decoded = platform::gocompat::Base64Decode(a["mkfile"]["data"].get<std::string>());
          std::string data = decoded ? *decoded : "?";
          out.push_back(fmt::format("mkfile {} {:o} {}", a["mkfile"]["path"].get<std::string>(),
                                    a["mkfile"]["mode"].get<int>(), data));
        }
      }
    }
  }
  return out;
}

List<ServiceSpec> Services(std::vector<ServiceSpec> v) { return List<ServiceSpec>(std::move(v)); }

TEST(ServicesTest, CommandsFollowStatusAndMask) {
  struct Case {
    const char* name;
    std::vector<ServiceSpec> services;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"no suffix still enabled", {{"chronyd", "enabled", "", false}}, {{"systemctl", "enable", "chronyd"}}},
      {"disabled and masked",
       {{"a.service", "disabled", "masked", false}},
       {{"systemctl", "disable", "a.service"}, {"systemctl", "mask", "a.service"}}},
      {"unmasked and forced enable",
       {{"b.socket", "enabled", "unmasked", true}},
       {{"systemctl", "unmask", "b.socket"}, {"systemctl", "enable", "b.socket", "--force"}}},
      {"override ignored when disabling", {{"c.timer", "disabled", "", true}}, {{"systemctl", "disable", "c.timer"}}},
      {"other status and mask add nothing", {{"d.service", "Enabled", "Masked", false}}, {}},
      {"list order kept",
       {{"x.service", "enabled", "", false}, {"y.mount", "", "masked", false}},
       {{"systemctl", "enable", "x.service"}, {"systemctl", "mask", "y.mount"}}},
      // A leading dash would be read as an option: the options end before the name.
      {"root mount masked", {{"-.mount", "disabled", "masked", false}},
       {{"systemctl", "disable", "--", "-.mount"}, {"systemctl", "mask", "--", "-.mount"}}},
      {"dashed name unmasked and forced enable", {{"-x.service", "enabled", "unmasked", true}},
       {{"systemctl", "unmask", "--", "-x.service"}, {"systemctl", "enable", "--force", "--", "-x.service"}}},
      {"dash inside a name", {{"a-b.service", "enabled", "", true}}, {{"systemctl", "enable", "a-b.service", "--force"}}},
  };
  for (const auto& c : cases) {
    auto got = serviceCommands(Services(c.services));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The calls as the host's systemctl takes them, on a root of their own: each must succeed and
// leave the unit in the asked state.
TEST(ServicesTest, TheHostsSystemctlTakesEveryCall) {
  if (system("systemctl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemctl";
  TempDir root;
  fs::create_directories(fs::path(root.path()) / "etc/systemd/system");
  auto commands = serviceCommands(Services({{"-.mount", "", "masked", false}, {"x-y.service", "", "masked", false}}));
  ASSERT_TRUE(commands) << commands.error().Message();
  for (auto args : *commands) {
    args.insert(args.begin() + 1, "--root=" + root.path());
    std::string line;
    for (const auto& a : args) line += "'" + a + "' ";
    EXPECT_EQ(system((line + ">/dev/null 2>&1").c_str()), 0) << line;
  }
  for (const char* unit : {"-.mount", "x-y.service"})
    EXPECT_EQ(fs::read_symlink(fs::path(root.path()) / "etc/systemd/system" / unit), "/dev/null") << unit;
}

TEST(ServicesTest, NamesWithoutUnitSuffixAreWarnedAbout) {
  platform::testing::CapturedLog log;
  ASSERT_TRUE(serviceCommands(Services({{"chronyd", "enabled", "", false}, {"ok.slice", "enabled", "", false}})));
  EXPECT_THAT(log.str(), HasSubstr("Service name should have a systemd unit suffix"));
  EXPECT_THAT(log.str(), HasSubstr("service=chronyd"));
  EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("service=ok.slice level")));
  for (const char* s : {".service", ".socket", ".device", ".mount", ".automount", ".swap", ".target", ".path",
                        ".timer", ".slice", ".scope"})
    EXPECT_TRUE(hasValidSystemdSuffix(std::string("u") + s)) << s;
  EXPECT_FALSE(hasValidSystemdSuffix("u.Service"));
  EXPECT_FALSE(hasValidSystemdSuffix("service"));
}

TEST(ServicesTest, FailuresAndSystemdCheck) {
  auto bad = CustomiseServices(Services({{"ok.service", "enabled", "", false}, {"k.service", "enabled", "masked", false}}),
                               "ubuntu", llb::Image(kGoldenImage));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid service configuration for k.service: cannot enable and mask a service simultaneously - masked "
            "services cannot be enabled");

  auto windows = CustomiseServices(Services({{"a.service", "enabled", "", false}}), "windows", llb::Image(kGoldenImage));
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().Message(), "os windows does not support systemd services");
  EXPECT_TRUE(CustomiseServices(Services({}), "windows", llb::Image(kGoldenImage)));

  for (const char* os : {"ubuntu", "Lumora", "RHEL"}) EXPECT_TRUE(isSystemdOS(os)) << os;
  for (const char* os : {"windows", "minix", "", "ubuntu "}) EXPECT_FALSE(isSystemdOS(os)) << os;
}

TEST(ServicesTest, EachCallIsOneStepWithoutAShell) {
  auto s = CustomiseServices(Services({{"it's; rm -rf /.service", "enabled", "unmasked", true}}), "ubuntu",
                             llb::Image(kGoldenImage));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(Steps(*s), ElementsAre("run systemctl unmask it's; rm -rf /.service",
                                     "run systemctl enable it's; rm -rf /.service --force"));
}

struct Served {
  int status = 200;
  std::string body;
};

TEST(FilesTest, SourcesModesAndDirectories) {
  TempDir dir;
  std::string host = dir.Write("motd", "hello\n");
  FakeServer server([](const ServerRequest& r) -> ServerResponse {
    if (r.target == "/conf") return {200, {}, "key=value\n"};
    if (r.target == "/empty") return {204, {}, ""};
    return {404, {}, "no"};
  });
  List<FileSpec> files(std::vector<FileSpec>{
      {host, "/etc/motd", 0},
      {server.Url() + "/conf", "/etc/myapp/conf.d/a.conf", 0600},
      {"HTTP://" + server.Host() + "/empty", "/top", 0755},
  });
  auto s = CustomiseFiles(files, llb::Image(kGoldenImage));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(Steps(*s), ElementsAre("mkdir /etc 755 parents", "mkfile /etc/motd 644 hello\n",
                                     "mkdir /etc/myapp/conf.d 755 parents", "mkfile /etc/myapp/conf.d/a.conf 600 key=value\n",
                                     "mkfile /top 755 "));
  EXPECT_TRUE(CustomiseFiles(List<FileSpec>(std::vector<FileSpec>{}), llb::Image(kGoldenImage)));
}

TEST(FilesTest, UnreadableSourcesNameTheirPosition) {
  TempDir dir;
  FakeServer server([](const ServerRequest& r) -> ServerResponse {
    if (r.target == "/boom") return {500, {}, "down"};
    if (r.target == "/gone") return {404, {}, ""};
    return {200, {}, "x"};
  });
  struct Case {
    std::string source;
    std::string want;
  };
  const std::string url = server.Url();
  const Case cases[] = {
      {url + "/boom", fmt::format("files[1]: cannot read source \"{0}/boom\": GET {0}/boom: unexpected status 500 "
                                  "Internal Server Error",
                                  url)},
      {url + "/gone", fmt::format("files[1]: cannot read source \"{0}/gone\": GET {0}/gone: unexpected status 404 "
                                  "Not Found",
                                  url)},
      {"http://user:hunter2@" + server.Host() + "/boom",
       fmt::format("files[1]: cannot read source \"http://user:xxxxx@{0}/boom\": GET http://user:xxxxx@{0}/boom: "
                   "unexpected status 500 Internal Server Error",
                   server.Host())},
      {dir.path() + "/missing", fmt::format("files[1]: cannot read source \"{0}/missing\": open {0}/missing: no such "
                                            "file or directory",
                                            dir.path())},
      {"ftp://example.invalid/x", "files[1]: cannot read source \"ftp://example.invalid/x\": open "
                                  "ftp://example.invalid/x: no such file or directory"},
  };
  for (const auto& c : cases) {
    platform::testing::CapturedLog log;
    List<FileSpec> files(std::vector<FileSpec>{{url + "/ok", "/a", 0}, {c.source, "/b", 0}});
    auto s = CustomiseFiles(files, llb::Image(kGoldenImage));
    ASSERT_FALSE(s) << c.source;
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("hunter2")));
  }
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& special : {fifo, std::string("/dev/zero"), dir.path()}) {
    auto got = resolveFileContent(special);
    ASSERT_FALSE(got) << special;
    EXPECT_EQ(got.error().Message(), "open " + special + ": not a regular file");
  }
}

TEST(FilesTest, FetchedBodiesUpToTheLimitOnly) {
  FakeServer server([](const ServerRequest& r) -> ServerResponse {
    size_t n = static_cast<size_t>(kMaxFetchedFile) + (r.target == "/over" ? 1 : 0);
    return {200, {}, std::string(n, 'z')};
  });
  auto at = fetchURL(server.Url() + "/at");
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->size(), static_cast<size_t>(kMaxFetchedFile));
  auto over = fetchURL(server.Url() + "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            fmt::format("GET {}/over: reading body: body exceeds 104857600 bytes", server.Url()));
}

// A local source is held in memory and goes into the build graph as a fetched body does, under
// the same bound (a huge or sparse file, or /proc/kcore, once was read whole).
TEST(FilesTest, LocalSourcesUpToTheLimitOnly) {
  TempDir dir;
  const std::string at = dir.path() + "/at", over = dir.path() + "/over";
  ASSERT_EQ(::truncate(dir.Write("at", "").c_str(), kMaxFetchedFile), 0);
  ASSERT_EQ(::truncate(dir.Write("over", "").c_str(), kMaxFetchedFile + 1), 0);
  auto got = resolveFileContent(at);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), static_cast<size_t>(kMaxFetchedFile));
  got = resolveFileContent(over);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read " + over + ": file too large (more than 104857600 bytes)");
}

TEST(FilesTest, TransportFailureIsWrapped) {
  const platform::testing::RefusingLoopbackPort refusing;  // held: no other program takes it
  const int port = refusing.port();
  ASSERT_NE(port, 0);
  auto got = fetchURL(fmt::format("http://127.0.0.1:{}/x", port));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith(fmt::format("GET http://127.0.0.1:{}/x: ", port)));
}

TEST(CustomiseGraphsTest, MatchTheirPinnedDumps) {
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  TempDir dir;
  std::string conf = dir.Write("a.conf", "k=v\n");
  auto services = CustomiseServices(Services({{"chronyd", "enabled", "", false},
                                              {"a.service", "disabled", "masked", false},
                                              {"b.socket", "enabled", "unmasked", true}}),
                                    "ubuntu", llb::Image(kGoldenImage));
  auto files = CustomiseFiles(List<FileSpec>(std::vector<FileSpec>{{conf, "/etc/motd", 0}, {conf, "/etc/myapp/conf.d/a.conf", 0600}}),
                              llb::Image(kGoldenImage));
  ASSERT_TRUE(services && files);
  const std::pair<const char*, const llb::State*> graphs[] = {{"services.dump", &*services}, {"files.dump", &*files}};
  fs::create_directories(fs::path(OZV_TEST_SRCDIR) / "testdata" / "customise");
  for (const auto& [file, st] : graphs) {
    std::string got = DumpOf(*st);
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / "customise" / file;
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, ReadText(golden)) << file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

TEST(CustomiseSolveTest, CallsRunInOrderAndFilesLand) {
  namespace stub = internal::docker::testing;
  if (!stub::Missing().empty()) GTEST_SKIP() << stub::Missing();
  auto env = stub::StubEngine::Start();
  ASSERT_TRUE(env) << env.error().Message();
  auto os = (*env)->Push("os", {stub::StubRoot()});
  ASSERT_TRUE(os) << os.error().Message();
  TempDir dir;
  std::string conf = dir.Write("a.conf", "k=v\n");
  auto services = CustomiseServices(Services({{"chronyd", "enabled", "", false},
                                              {"a.service", "disabled", "masked", false},
                                              {"b.socket", "enabled", "unmasked", true}}),
                                    "ubuntu", llb::Image(*os));
  ASSERT_TRUE(services) << services.error().Message();
  auto files = CustomiseFiles(List<FileSpec>(std::vector<FileSpec>{{conf, "/etc/motd", 0},
                                                                    {conf, "/opt/myapp/conf.d/a.conf", 0600}}),
                              *services);
  ASSERT_TRUE(files) << files.error().Message();
  ::testing::internal::CaptureStderr();
  auto tree = (*env)->Solve(*files);
  std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tree) << tree.error().Message() << "\n" << progress;
  EXPECT_EQ(stub::Calls(*tree),
            "systemctl enable chronyd\nsystemctl disable a.service\nsystemctl mask a.service\n"
            "systemctl unmask b.socket\nsystemctl enable b.socket --force\n");
  ASSERT_TRUE(tree->count("etc/motd") && tree->count("opt/myapp/conf.d/a.conf") && tree->count("opt/myapp"));
  EXPECT_EQ(tree->at("etc/motd").mode & 07777, 0644u);
  EXPECT_EQ(tree->at("etc/motd").data, "k=v\n");
  EXPECT_EQ(tree->at("opt/myapp/conf.d/a.conf").mode & 07777, 0600u);
  EXPECT_EQ(tree->at("opt/myapp").mode & 07777, 0755u);
}

}  // namespace
}  // namespace internal::bakery

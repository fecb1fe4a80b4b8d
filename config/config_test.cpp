/*
 * Checks path lookup, reading, decoding and locking of the configuration against real files in a
 * temporary directory. Each test points OZV_CONFIG at a file it controls, and the fixture resets
 * the environment before the next one. Tests that take the lock do so in forked children, because
 * the first acquire fixes the lock path for the life of a process and a failure ends it. Children
 * report back through their exit status and through marker files in the shared directory.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/testing/bounds.h"
#include "platform/testing/hostile_yaml.h"
#include "platform/testing/testing.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME points into the temporary directory and OZV_CONFIG is cleared, so a test does not depend on
// the configuration of the user who runs it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs apart; remove_all clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("ozvcfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("OZV_CONFIG");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the parent directories too, so name may hold subdirectories, and returns the full path
  // ready for OZV_CONFIG.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs fn in a child process (the lock path is kept per process) and returns its exit status.
  static int InChild(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The result leaves through _exit, so the child runs no atexit handlers and never goes on
      // with the parent's tests. An exit status holds 8 bits, so fn should return small values.
      int rc = fn();
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit by itself, for example one ended by a signal; the
    // tests expect 0, 1 or 7, so it cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  fs::path dir_;
};

// Holds the awkward cases on purpose: two contexts named mgmt, a current velquor context that is
// not in the list, a flag that is no boolean, and keys the decoder does not know, which must be
// ignored.
const char* kConfig = R"(contexts:
  - name: mgmt
    contextType: kubernetes
    clusterOpts:
      path: /home/u/.kube/config
      context: mgmt-admin@mgmt
    additionalMetadata:
      anything: [1, 2]
  - name: mgmt
    contextType: velquor
  - name: cloud
    contextType: velquor
    globalOpts:
      endpoint: https://cloud.example
currentContext:
  kubernetes: mgmt
  velquor: gone
clientOptions:
  env:
    A: "1"
  features:
    darivarura-razurer:
      on: "true"
      odd: "sometimes"
cli:
  ceipOptIn: "false"
  unknownKey: ignored
somethingNew: ignored
)";

TEST_F(ConfigTest, PathsFollowHomeAndOverride) {
  EXPECT_EQ(*ClientConfigPath(), (dir_ / ".config/ozv/config.yaml").string());
  ::setenv("OZV_CONFIG", "/x/y.yaml", 1);
  EXPECT_EQ(*ClientConfigPath(), "/x/y.yaml");
  ::setenv("OZV_CONFIG", "", 1);
  // An override that is set but empty still wins over the default path, because the lookup tests
  // for the variable's presence and not its length.
  EXPECT_EQ(*ClientConfigPath(), "");
  ::unsetenv("HOME");
  auto e = ClientConfigPath();
  ASSERT_FALSE(e) << "the home directory error is reported even with OZV_CONFIG set";
  EXPECT_EQ(e.error().Message(), "could not locate local ozv dir: $HOME is not defined");
}

TEST_F(ConfigTest, ActiveContextsAndLookups) {
  ::setenv("OZV_CONFIG", Write("c.yaml", kConfig).c_str(), 1);
  auto cfg = GetClientConfigNoLock();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Two current contexts are named, but "gone" matches no entry, so the kubernetes one is left.
  auto active = cfg->GetAllActiveContextsMap();
  ASSERT_EQ(active.size(), 1u) << "a current context absent from contexts is left out";
  EXPECT_EQ(active.at("kubernetes")->ClusterOpts->Path, "/home/u/.kube/config");
  EXPECT_EQ((*cfg->GetContext("mgmt"))->ContextType, "kubernetes") << "first of two with the same name";
  // The same dangling name that the map leaves out silently is an error when its type is asked for
  // directly.
  EXPECT_EQ(cfg->GetActiveContext("velquor").error().Message(),
            "unable to get current context: could not find context \"gone\"");
  EXPECT_EQ(cfg->GetActiveContext("other").error().Message(), "no current context set for type \"other\"");
  EXPECT_EQ(cfg->GetEnvConfigurations()->at("A"), "1");
  // The flag holds "sometimes", so this shows that the check is about presence; reading the same
  // flag as a boolean fails in FeaturePaths.
  EXPECT_TRUE(cfg->IsFeatureFlagSet("darivarura-razurer", "odd"));

  // The free function reads the file again and returns copies, where the method above gives
  // something to dereference.
  auto map = GetAllActiveContextsMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("kubernetes").ClusterOpts->Context, "mgmt-admin@mgmt");
}

TEST_F(ConfigTest, FeaturePaths) {
  ::setenv("OZV_CONFIG", Write("c.yaml", kConfig).c_str(), 1);
  auto cfg = GetClientConfigNoLock();
  ASSERT_TRUE(cfg);
  // An empty err means the call must succeed and return want; otherwise want is not looked at and
  // the whole message is compared. An unknown plug-in or flag is false, not an error.
  struct Case {
    std::string path;
    bool want;
    std::string err;
  } cases[] = {
      {"features.darivarura-razurer.on", true, ""},
      {"features.darivarura-razurer.missing", false, ""},
      {"features.nobody.on", false, ""},
      {"features.darivarura-razurer.odd", false,
       "error converting features.darivarura-razurer.odd entry 'sometimes' to boolean value: "
       "strconv.ParseBool: parsing \"sometimes\": invalid syntax"},
      {"features.two", false,
       "unable to parse feature name config parameter into three parts [features.two]  (was expecting "
       "features.<plugin>.<feature>)"},
      {"feature.a.b", false,
       "unsupported feature config path parameter [feature] (was expecting 'features.<plugin>.<feature>')"},
  };
  for (const auto& c : cases) {
    auto r = cfg->IsConfigFeatureActivated(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // With no client options at all, asking for the flags is an error and not an empty result.
  ClientConfig empty;
  EXPECT_EQ(empty.GetAllFeatureFlags().error().Message(), "not found");
}

TEST_F(ConfigTest, UnreadableEmptyAndBrokenFiles) {
  struct Case {
    std::optional<std::string> text;  // nothing: no file at all
    std::string err_prefix;           // empty: an empty configuration
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"# just a comment\n", ""},
      {"contexts: [\n", "failed to construct struct from config data: yaml: line "},
      {"contexts: nope\n",
       "failed to convert node to ClientConfig: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
       "`nope` into []*config.Context"},
      {"currentContext:\n  - a\n",
       "failed to convert node to ClientConfig: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq "
       "into map[config.ContextType]string"},
  };
  for (const auto& c : cases) {
    auto path = dir_ / "case.yaml";
    // The cases share one path, so the previous case's file must go first; otherwise the case
    // without a file would read the old one.
    fs::remove(path);
    if (c.text) Write("case.yaml", *c.text);
    ::setenv("OZV_CONFIG", path.c_str(), 1);
    auto cfg = GetClientConfigNoLock();
    if (c.err_prefix.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_TRUE(cfg->KnownContexts.empty());
    } else {
      ASSERT_FALSE(cfg);
      // Only the start is compared, since the parser's own wording follows the prefix.
      EXPECT_TRUE(cfg.error().Message().starts_with(c.err_prefix)) << cfg.error().Message();
    }
  }
}

// Files made to exhaust the reader fail promptly within memory near their size; a FIFO (which
// would hold every command up), a device or an oversized file is refused, naming the file.
TEST_F(ConfigTest, HostileFilesAreRefused) {
  const auto path = dir_ / "hostile.yaml";
  ::setenv("OZV_CONFIG", path.c_str(), 1);
  for (const auto& h : platform::testing::HostileYAMLDocuments("contexts")) {
    SCOPED_TRACE(h.label);
    Write("hostile.yaml", h.text);
    // Each document is read in a child of its own, so that the peak memory measured belongs to
    // that document alone. The result is true only if the read fails with both the parse prefix
    // and the cause expected for it.
    auto run = platform::testing::RunInChild([&] {
      auto cfg = GetClientConfigNoLock();
      return !cfg && cfg.error().Message().starts_with("failed to construct struct from config data: yaml: ") &&
             cfg.error().Message().find(h.error) != std::string::npos;
    });
    // The message is produced by reading the file once more in this process, as the child hands
    // back no text.
    EXPECT_TRUE(run.ok) << GetClientConfigNoLock().error().Message();
    if (platform::testing::BoundHolds("peak memory")) {
      // Allows ten times the document's size plus 64 MiB: a 1 MiB document may reach 74 MiB.
      EXPECT_LT(run.peak_bytes, static_cast<long long>(10 * h.text.size() + (64 << 20)));
    }
  }
  // These files fail before parsing, so the message is the read error with the path in it,
  // compared in full.
  for (const auto& [file, cause] : platform::testing::RefusedFiles(dir_.string(), kMaxConfigFileBytes)) {
    ::setenv("OZV_CONFIG", file.c_str(), 1);
    auto cfg = GetClientConfigNoLock();
    ASSERT_FALSE(cfg.has_value()) << file;
    EXPECT_EQ(cfg.error().Message(), "failed to read config file " + file + ": " + cause);
  }
}

TEST_F(ConfigTest, MergeKeysAreHonoured) {
  ::setenv("OZV_CONFIG",
           Write("merge.yaml",
                 "base: &b {kubernetes: mgmt}\n"
                 "contexts:\n- name: mgmt\n  contextType: kubernetes\n"
                 "currentContext:\n  <<: *b\n")
               .c_str(),
           1);
  // The merge key brings kubernetes: mgmt into currentContext, which has no entry of its own. If
  // it were kept as an ordinary key named "<<", no active kubernetes context would be found.
  auto map = GetAllActiveContextsMap();
  ASSERT_TRUE(map) << map.error().Message();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->second.Name, "mgmt");
}

TEST_F(ConfigTest, DefaultFeatureFlagsNeverWriteTheFile) {
  std::string path = Write("cfg/config.yaml", kConfig);
  ::setenv("OZV_CONFIG", path.c_str(), 1);
  // Taken before the call, so that a rewrite with identical text would still show up as a changed
  // time.
  auto before = fs::last_write_time(path);
  int rc = InChild([] {
    auto st = ConfigureDefaultFeatureFlagsIfMissing("darivarura-razurer",
                                                    {{"features.global.mkr-version-v1alpha3-beta", true}});
    return st ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), kConfig);
  EXPECT_EQ(fs::last_write_time(path), before);
  // The lock file appears beside the file that OZV_CONFIG names, not in the directory under HOME.
  EXPECT_TRUE(fs::exists(dir_ / "cfg/.ozv.lock"));

  Write("bad/config.yaml", "a: [\n");
  ::setenv("OZV_CONFIG", (dir_ / "bad/config.yaml").c_str(), 1);
  // A parse error comes back as a status, with the lock already taken at that point. The child
  // turns the expected failure into 0, so 1 means success or another message.
  EXPECT_EQ(InChild([] {
              auto st = ConfigureDefaultFeatureFlagsIfMissing("p", {{"f", true}});
              return !st && st.error().Message().starts_with("failed to construct struct from config data: ") ? 0 : 1;
            }),
            0);
}

TEST_F(ConfigTest, LockCreatesMissingDirectoryPrivately) {
  // Two levels are missing, new and new/dir, so a single mkdir would not be enough.
  auto cfg = dir_ / "new/dir/config.yaml";
  ::setenv("OZV_CONFIG", cfg.c_str(), 1);
  EXPECT_EQ(InChild([] {
              AcquireOzvConfigLock();
              ReleaseOzvConfigLock();
              ReleaseOzvConfigLock();  // a second release is a no-op
              return 0;
            }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "new/dir").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir_ / "new/dir/.ozv.lock"));
}

// The message that ends the process names the path it could not make: one holding an escape
// sequence reaches standard error quoted.
TEST_F(ConfigTest, AnAbortNamingAPathWithAnEscapeSequenceShowsItQuoted) {
  // The name holds an escape character followed by "[2J". As a regular file it answers mkdir with
  // EEXIST, which is accepted, so the failure comes one level deeper, at sub, with "Not a
  // directory".
  const fs::path blocker = dir_ / "blocker\x1b[2J";
  std::ofstream(blocker) << "a file, not a folder";
  ::setenv("OZV_CONFIG", (blocker / "sub/config.yaml").c_str(), 1);
  const fs::path err = dir_ / "stderr";
  EXPECT_EQ(InChild([&] {
              // Standard error is redirected in the child alone; the parent reads the file
              // afterwards.
              int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
              ::dup2(fd, STDERR_FILENO);
              AcquireOzvConfigLock();
              // Reached only if the lock is taken; the default AbortProcess exits with 1 first,
              // which is the status expected.
              return 0;
            }),
            1);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "\"cannot acquire lock for ozv config file, reason: mkdir " + (dir_ / "blocker").string() +
                      "\\x1b[2J/sub: Not a directory\"\n");
}

TEST_F(ConfigTest, SecondProcessWaitsForTheLock) {
  ::setenv("OZV_CONFIG", (dir_ / "config.yaml").c_str(), 1);
  auto held = dir_ / "held", released = dir_ / "released";
  pid_t holder = ::fork();
  if (holder == 0) {
    AcquireOzvConfigLock();
    std::ofstream(held) << "x";
    std::this_thread::sleep_for(300ms);
    // Written before the release, so a waiter that really waited must find it once it has the
    // lock. Writing it afterwards would let a correct waiter miss it.
    std::ofstream(released) << "x";
    ReleaseOzvConfigLock();
    ::_exit(0);
  }
  while (!fs::exists(held)) std::this_thread::sleep_for(5ms);
  // Starts only after the held marker exists, so the first process surely owns the lock by then.
  int rc = InChild([&] {
    AcquireOzvConfigLock();
    bool ok = fs::exists(released);
    ReleaseOzvConfigLock();
    return ok ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "the second process got the lock before the first released it";
  ::waitpid(holder, nullptr, 0);
}

TEST_F(ConfigTest, LockTimeoutAborts) {
  ::setenv("OZV_CONFIG", (dir_ / "config.yaml").c_str(), 1);
  auto held = dir_ / "held";
  pid_t holder = ::fork();
  if (holder == 0) {
    AcquireOzvConfigLock();
    std::ofstream(held) << "x";
    // Held until the test kills us, however late the waiter below starts.
    std::this_thread::sleep_for(60s);
    ::_exit(0);
  }
  while (!fs::exists(held)) std::this_thread::sleep_for(5ms);
  auto msg = dir_ / "msg";
  int rc = InChild([&] {
    // Both globals are changed in the child's copy of memory, so the other tests keep the
    // defaults.
    LockTimeout = 100ms;
    // Status 7 differs from the 1 of the default handler and the 0 of a lock that was taken, so it
    // proves that this handler ran. The message travels through a file, since memory is not shared
    // with the parent.
    AbortProcess = [&](const std::string& m) {
      std::ofstream(msg) << m;
      ::_exit(7);
    };
    AcquireOzvConfigLock();
    return 0;
  });
  EXPECT_EQ(rc, 7);
  std::ifstream in(msg);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "cannot acquire lock for ozv config file, reason: timeout waiting for lock");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace config

// The engine host: snapshotter prediction, the default state directory, the embedded engine
// (start, solve through the context's provider, stop, failures), the daemon path and the cache
// clearing in both modes.

#include "internal/buildkit/buildkit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/buildkit/testing.h"
#include "pkg/cmd/cmd.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/sqlite/db.h"
#include "platform/testing/log.h"
#include "platform/testing/planted.h"
#include "platform/testing/testing.h"

namespace internal::buildkit {
namespace {

using ::platform::testing::ScopedEnv;

namespace fs = std::filesystem;
namespace engine = platform::buildengine;
namespace errors = platform::errors;
using platform::testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBusybox = "/usr/bin/busybox";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/buildkit-host-test-XXXXXX";
  return mkdtemp(tmpl);
}

/// The descriptors of this process that point at or below dir.
std::vector<std::string> OpenUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir)) out.push_back(target.string());
  }
  return out;
}

/// Solves st with the client and exports the result into out.
errors::Result<engine::control::SolveResponse> SolveTo(BuildClient& c, const engine::llb::State& st,
                                                       const std::string& out,
                                                       engine::client::SolveOpt opt = {}) {
  auto def = st.Marshal();
  if (!def) return errors::Fail(def.error());
  opt.exports.push_back({"local", {}, -1, out});
  return c.Solve(*def, opt, nullptr);
}

/// Renames a column of the table of what the engine recorded of its snapshots in the cache
/// database of state_dir, as another version of the program, or a hand, could while an engine
/// runs on it: the engine can no longer read those records.
std::string BreakRecords(const std::string& state_dir) {
  auto db = platform::buildengine::sqlite::Open(state_dir + "/cache.db", "");
  if (!db) return db.error().Message();
  const int rc = sqlite3_exec(*db, "ALTER TABLE exported_files RENAME COLUMN digest TO record",
                              nullptr, nullptr, nullptr);
  std::string err = rc == SQLITE_OK ? "" : sqlite3_errmsg(*db);
  sqlite3_close(*db);
  return err;
}

/// What a failed solve says of a state, in (a folder) or of (a daemon) where, that keeps it from
/// succeeding.
std::string Remedy(const std::string& where) {
  return "; the build engine's state " + where +
         " cannot be used: clear it with qkrctl --no-cache bake (bake --no-cache of the plug-in "
         "empties only ./cache)";
}

TEST(PredictSnapshotterTest, KernelDeviceAndProbes) {
  struct Case {
    int major, minor;
    bool known;
    std::optional<bool> overlay, fuse;
    bool dev_fuse;
    std::string want;
  };
  const Case cases[] = {
      {5, 10, true, std::nullopt, std::nullopt, true, "fuse-overlayfs"},
      {5, 11, true, std::nullopt, std::nullopt, false, "overlayfs"},
      {6, 0, true, std::nullopt, std::nullopt, false, "overlayfs"},
      {4, 99, true, std::nullopt, std::nullopt, false, "native"},
      {5, 10, true, std::nullopt, std::nullopt, false, "native"},
      // An unknown kernel never counts as new enough, whatever numbers come with it.
      {6, 0, false, std::nullopt, std::nullopt, false, "native"},
      {6, 0, false, std::nullopt, std::nullopt, true, "fuse-overlayfs"},
      // Given probe results win over kernel and device, in both directions.
      {6, 8, true, false, false, true, "native"},
      {6, 8, true, false, std::nullopt, true, "fuse-overlayfs"},
      {4, 19, true, true, false, false, "overlayfs"},
      {0, 0, false, false, true, false, "fuse-overlayfs"},
      {5, 4, true, std::nullopt, true, false, "fuse-overlayfs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PredictSnapshotter(c.major, c.minor, c.known, c.overlay, c.fuse, c.dev_fuse), c.want)
        << c.major << "." << c.minor << " known=" << c.known
        << " overlay=" << (c.overlay ? int(*c.overlay) : -1)
        << " fuse=" << (c.fuse ? int(*c.fuse) : -1) << " /dev/fuse=" << c.dev_fuse;
  }
}

TEST(DefaultStateDirTest, DataHomeThenHomeThenTemporaryDirectory) {
  struct Case {
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/scratch", "/data/buildkit"},
      {"", "/home/u", std::nullopt, "/home/u/.local/share/buildkit"},
      {std::nullopt, "/home/u/", std::nullopt, "/home/u/.local/share/buildkit"},
      {std::nullopt, "", "/scratch", "/scratch/buildkit"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/buildkit"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultStateDir(), c.want)
        << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

class EmbeddedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!pkg::cmd::LookPath("runc")) GTEST_SKIP() << "needs runc on PATH";
    dir_ = MakeTempDir();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  /// A busybox tree to run steps on.
  std::string Rootfs() {
    std::string r = dir_ + "/rootfs";
    fs::create_directories(r + "/bin");
    fs::copy_file(kBusybox, r + "/bin/busybox");
    for (const char* applet : {"sh", "sleep", "id", "cat", "echo"})
      fs::create_symlink("busybox", r + "/bin/" + applet);
    for (const char* d : {"dev", "proc", "sys", "etc"}) fs::create_directories(r + "/" + d);
    for (const char* f : {"etc/resolv.conf", "etc/hosts"}) std::ofstream(r + "/" + f);
    return r;
  }

  std::string dir_;
};

TEST_F(EmbeddedTest, SolvesThroughTheProviderOfTheContext) {
  CapturedLog log;
  auto ctx = Context::Background();
  std::string state = dir_ + "/data/buildkit";
  auto e = NewEmbedded(ctx, state);
  ASSERT_TRUE(e) << e.error().Message();

  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(state + "/cache.db"));
  ASSERT_EQ(stat((state + "/history.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(log.str(),
              HasSubstr("msg=\"rootless buildkit: snapshotter auto-selected\" snapshotter="));
  EXPECT_THAT(log.str(), HasSubstr("root=" + state));

  auto bake_ctx = WithBuildKitClientProvider(ctx, (*e)->Provider());
  auto c = NewBuildKitClient(bake_ctx);
  ASSERT_TRUE(c) << c.error().Message();
  auto r = SolveTo(**c, engine::llb::Scratch().Mkfile("/hello", 0644, "hi\n"), dir_ + "/out");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(dir_ + "/out/hello"), "hi\n");
  auto records = ReadAll(state + "/history.db");
  EXPECT_FALSE(records.empty());

  ASSERT_TRUE((*e)->Close());
  EXPECT_TRUE((*e)->Close());  // a second close has nothing left to do
  auto after = SolveTo(**c, engine::llb::Scratch().Mkfile("/x", 0644, ""), dir_ + "/out2");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "build engine closed");
  auto late = NewBuildKitClient(bake_ctx);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "dial embedded buildkit: build engine closed");
  EXPECT_THAT(OpenUnder(state), ::testing::IsEmpty());
}

TEST_F(EmbeddedTest, CancellingTheEnginesContextStopsItsSolves) {
  if (access(kBusybox, X_OK) != 0) GTEST_SKIP() << "needs busybox-static";
  std::string rootfs = Rootfs();
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto e = NewEmbedded(ctx, dir_ + "/state");
  ASSERT_TRUE(e) << e.error().Message();
  auto c = (*e)->Client(ctx);
  ASSERT_TRUE(c) << c.error().Message();

  engine::client::SolveOpt opt;
  opt.local_mounts["rootfs"] = {rootfs, {}, {}};
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cancel();
  });
  auto r = SolveTo(**c, engine::llb::Local("rootfs").Run("sleep 120").Root(), dir_ + "/out", opt);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), platform::context::Canceled())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  auto late = (*e)->Client(ctx);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "dial embedded buildkit: context canceled");
  EXPECT_TRUE((*e)->Close());
}

TEST_F(EmbeddedTest, FailuresNameTheStepAndCauseAndLeaveNothingOpen) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string name;
    std::string state_dir;
    std::function<void(const std::string&)> prepare;
    std::optional<std::string> path;
    std::string want;              // the whole message, or its beginning when it ends in ": "
    bool names_the_state = false;  // ends naming the state directory and how to clear it
  };
  const Case cases[] = {
      {"empty", "", nullptr, std::nullopt, "embedded buildkit: Root is required"},
      {"under a file", dir_ + "/file/state", nullptr, std::nullopt,
       "create state dir: mkdir " + dir_ + "/file: not a directory"},
      {"no runc", dir_ + "/no-runc", nullptr, dir_ + "/empty-bin",
       "create runc worker opt: exec: \"runc\": executable file not found in $PATH"},
      // A folder where a database should be is no malformed database: it is left as it is.
      {"cache store", dir_ + "/bad-cache",
       [](const std::string& d) { fs::create_directories(d + "/cache.db"); }, std::nullopt,
       "create controller: cache store: ", true},
      {"history db", dir_ + "/bad-history",
       [](const std::string& d) { fs::create_directories(d + "/history.db"); }, std::nullopt,
       "create controller: history db: ", true},
  };
  fs::create_directories(dir_ + "/empty-bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(c.state_dir);
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    auto e = NewEmbedded(Context::Background(), c.state_dir);
    ASSERT_FALSE(e);
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(e.error().Message(), StartsWith(c.want));
      EXPECT_GT(e.error().Message().size(), c.want.size());  // the cause follows
      if (c.names_the_state) {
        EXPECT_THAT(e.error().Message(),
                    ::testing::EndsWith(
                        "; the build engine's state in " + c.state_dir +
                        " cannot be used: clear it with qkrctl --no-cache bake (bake --no-cache of "
                        "the plug-in empties only ./cache)"));
      }
    } else {
      EXPECT_EQ(e.error().Message(), c.want);
    }
    if (!c.state_dir.empty()) {
      EXPECT_THAT(OpenUnder(c.state_dir), ::testing::IsEmpty());
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/file/state"));
}

// A solve that the engine's state keeps from succeeding (what it records of its snapshots cannot
// be read) names the state and the command that clears it; cleared, the state solves again.
TEST_F(EmbeddedTest, ASolveThatADamagedStateFailsNamesTheCommandThatClearsIt) {
  auto ctx = Context::Background();
  const std::string state = dir_ + "/state";
  auto e = NewEmbedded(ctx, state);
  ASSERT_TRUE(e) << e.error().Message();
  auto c = (*e)->Client(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  const auto st = engine::llb::Scratch().Mkfile("/a", 0644, "a");
  auto r = SolveTo(**c, st, dir_ + "/out");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(BreakRecords(state), "");
  r = SolveTo(**c, st, dir_ + "/again");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), engine::control::ErrDamagedState)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), ::testing::EndsWith(Remedy("in " + state)));
  EXPECT_FALSE(fs::exists(dir_ + "/again/a"));
  ASSERT_TRUE((*e)->Close());
  ASSERT_TRUE(ClearCache(ctx, true, state));
  e = NewEmbedded(ctx, state);
  ASSERT_TRUE(e) << e.error().Message();
  c = (*e)->Client(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  r = SolveTo(**c, st, dir_ + "/cleared");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(dir_ + "/cleared/a"), "a");
  ASSERT_TRUE((*e)->Close());
}

TEST(ClientProviderTest, AProvidersAnswerPassesThroughUnchanged) {
  const errors::Error boom = errors::New("provider says no");
  int calls = 0;
  auto ctx = WithBuildKitClientProvider(
      Context::Background(), [&](const Context&) -> errors::Result<std::unique_ptr<BuildClient>> {
        ++calls;
        return errors::Fail(boom);
      });
  auto c = NewBuildKitClient(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == boom);
  EXPECT_EQ(c.error().Message(), "provider says no");
  // A context derived from it still reaches the provider; one without it does not.
  auto [child, cancel] = ctx.WithCancel();
  EXPECT_FALSE(NewBuildKitClient(child));
  EXPECT_EQ(calls, 2);
  cancel();
  EXPECT_TRUE(NewBuildKitClient(Context::Background()));
  EXPECT_EQ(calls, 2);
}

TEST(DaemonPathTest, ClientsAndPruneReachTheDefaultSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::string dir = MakeTempDir();
  std::string err = testing::InPrivateRun([&]() -> std::string {
    CapturedLog log;
    const std::string socket = "/run/buildkit/buildkitd.sock";
    // Nothing listens: the daemon clients fail at their first call, naming the socket.
    for (const auto& ctx :
         {Context::Background(), WithBuildKitClientProvider(Context::Background(), nullptr)}) {
      auto c = NewBuildKitClient(ctx);
      if (!c) return "no daemon client: " + c.error().Message();
      auto st = (*c)->Prune();
      if (st) return "prune without a daemon succeeded";
      if (st.error().Message().find(socket) == std::string::npos)
        return "prune error: " + st.error().Message();
    }
    auto cleared = ClearCache(Context::Background(), false, "");
    if (cleared) return "clearing without a daemon succeeded";
    // It says what to do, as the pre-bake check does.
    if (!cleared.error().Message().starts_with("error pruning buildkit cache: ") ||
        cleared.error().Message().find(socket) == std::string::npos ||
        !cleared.error().Message().ends_with("\n" + NoDaemonRemedy().Message()))
      return "clear error: " + cleared.error().Message();

    // A daemon at the default address with a cache record: clearing empties its cache.
    auto d = testing::TestDaemon::Start(dir + "/daemon");
    if (!d) return "daemon: " + d.error().Message();
    auto c = NewBuildKitClient(Context::Background());
    if (!c) return "client: " + c.error().Message();
    const auto st = engine::llb::Scratch().Mkfile("/a", 0644, "a");
    auto r = SolveTo(**c, st, dir + "/out");
    if (!r) return "solve through the daemon: " + r.error().Message();
    if ((*d)->controller->Cache().Records().empty()) return "the solve left no cache record";
    // A solve that the daemon's state keeps from succeeding says so, and what clears it.
    if (auto broken = BreakRecords(dir + "/daemon"); !broken.empty()) return "records: " + broken;
    r = SolveTo(**c, st, dir + "/damaged");
    if (r) return "a solve on records that cannot be read succeeded";
    if (!errors::Is(r.error(), engine::control::ErrDamagedState) ||
        !r.error().Message().ends_with(
            Remedy("of the daemon on " + std::string(engine::client::kDefaultAddress))))
      return "damaged state: " + r.error().Message();
    if (auto st = ClearCache(Context::Background(), false, "/ignored"); !st)
      return "clear: " + st.error().Message();
    if (!(*d)->controller->Cache().Records().empty()) return "cache records survived the prune";
    if (auto again = SolveTo(**c, st, dir + "/cleared"); !again)
      return "solve after the prune: " + again.error().Message();
    if (fs::exists("/ignored")) return "the state directory was touched";
    std::string text = log.str();
    if (text.find("msg=\"clearing BuildKit cache\"") == std::string::npos ||
        text.find("msg=\"BuildKit cache cleared successfully\"") == std::string::npos)
      return "log: " + text;
    return "";
  });
  fs::remove_all(dir);
  EXPECT_EQ(err, "");
}

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClearCacheTest, RootlessEmptiesTheStateDirectory) {
  std::string dir = MakeTempDir();
  mode_t old = umask(022);
  CapturedLog log;

  // Missing, two levels deep: made, empty, 0700.
  std::string missing = dir + "/a/buildkit";
  ASSERT_TRUE(ClearCache(Context::Background(), true, missing));
  struct stat st;
  ASSERT_EQ(stat(missing.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(missing));
  EXPECT_THAT(log.str(), HasSubstr("msg=\"clearing embedded BuildKit cache\" stateDir=" + missing));

  // Filled and loosely permitted: emptied and 0700 again.
  std::string full = dir + "/full";
  fs::create_directories(full + "/snapshots/x");
  std::ofstream(full + "/cache.db") << "records";
  chmod(full.c_str(), 0755);
  ASSERT_TRUE(ClearEmbeddedCache(full));
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Names(full), std::vector<std::string>{"lock"});

  auto empty = ClearCache(Context::Background(), true, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "clear rootless BuildKit cache: embedded buildkit: root is required");

  std::ofstream(dir + "/file") << "x";
  auto blocked = ClearEmbeddedCache(dir + "/file/state");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "remove state dir " + dir + "/file/state: unlinkat " + dir +
                                           "/file/state: not a directory");
  umask(old);
  fs::remove_all(dir);
}

// A state whose lock is no regular file (a FIFO or a link planted there) cannot be used: every
// opener of the lock refuses it, naming it, and the engine's refusal names the clearing as the
// way out. No engine can hold such a lock, so the clearing replaces it with a lock file of its
// own, never following the link, and an engine starts on the state again.
TEST(ClearCacheTest, ALockThatIsNoRegularFileIsReplaced) {
  for (const auto& tc : platform::testing::kPlantedNodes) {
    SCOPED_TRACE(tc.name);
    platform::testing::TempDir dir("clear-planted");
    const std::string state = dir.path() + "/state", elsewhere = dir.path() + "/elsewhere";
    fs::create_directories(state + "/snapshots/x");
    ASSERT_TRUE(platform::testing::Plant(tc.kind, state + "/lock", elsewhere));
    // In a child with an alarm: a wait on the FIFO ends the child instead of the suite.
    const auto run = platform::testing::RunInChild([&] {
      ::alarm(20);
      auto cleared = ClearEmbeddedCache(state);
      if (!cleared) std::fprintf(stderr, "clear: %s\n", cleared.error().Message().c_str());
      return bool(cleared);
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(Names(state), std::vector<std::string>{"lock"});
    struct stat st {};
    ASSERT_EQ(::lstat((state + "/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(platform::testing::Disturbed(tc.kind, elsewhere), "");
    platform::buildengine::control::Options o;
    o.state_dir = state;
    o.snapshotter = "native";
    auto engine = platform::buildengine::control::Controller::Open(o);
    EXPECT_TRUE(engine) << engine.error().Message();
  }
}

// Clearing the directory of a running engine would pull its snapshots and databases from under
// it: refused, naming the directory, until the engine is closed.
TEST(ClearCacheTest, RefusesTheDirectoryOfARunningEngine) {
  std::string dir = MakeTempDir();
  std::string state = dir + "/state";
  platform::buildengine::control::Options o;
  o.state_dir = state;
  o.snapshotter = "native";
  auto engine = platform::buildengine::control::Controller::Open(o);
  ASSERT_TRUE(engine) << engine.error().Message();
  auto refused = ClearEmbeddedCache(state);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr(state));
  EXPECT_TRUE(fs::exists(state + "/cache.db"));
  engine->reset();
  // The lock file stays the one it was: removed, it would be made afresh by an engine starting
  // meanwhile, which would take it at once and start on the state while it goes.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((state + "/lock").c_str(), &before), 0);
  EXPECT_TRUE(ClearEmbeddedCache(state));
  EXPECT_EQ(Names(state), std::vector<std::string>{"lock"});
  ASSERT_EQ(::stat((state + "/lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace internal::buildkit

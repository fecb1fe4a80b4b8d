// The image baker's root and its bake command, run as a user runs them: the pre-run's logger,
// log file and cache folder, the bake's options, its failures and the cache clean-up after it.

#include "cmd/root.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/bake/bake.h"
#include "cmd/environment.h"
#include "pkg/errortypes/errortypes.h"
#include "platform/fileio/fileio.h"
#include "platform/slog/logger.h"
#include "platform/stdio/stdio.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
using platform::cli::Command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadAll(const std::string& path) { return platform::fileio::ReadFile(path).value_or(""); }

std::string Config(const std::string& name) {
  return "metadata:\n  name: " + name +
         "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: 127.0.0.1:1/os:5\n"
         "  kubernetesSpec:\n    image: 127.0.0.1:1/k8s:v1.36.0\n";
}

struct Outcome {
  errors::Status status;
  std::string out, err;
};

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cwd_.ok()); }
  void TearDown() override { platform::slog::SetDefault(saved_); }

  // The root with its bake command baking through bake (the SDK when null).
  Outcome Execute(const std::vector<std::string>& args, bake::BakeFunc fn = nullptr) {
    auto root = New();
    for (const auto& c : root->Commands())
      if (c->Name() == "bake") {
        root->RemoveCommand(c);
        break;
      }
    root->AddCommand(bake::NewWith(std::move(fn)));
    std::ostringstream out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetArgs(args);
    Outcome r{root->Execute(), "", ""};
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // A bake that records its options and succeeds, or fails with fail.
  bake::BakeFunc StandIn(std::string fail = "") {
    return [this, fail](const std::string& path, const std::vector<pkg::sdk::cli::Option>& opts)
               -> errors::Result<std::unique_ptr<pkg::sdk::BakeResult>> {
      baked_path_ = path;
      seen_ = {};
      for (const auto& o : opts) o(seen_);
      if (!fail.empty()) return errors::Fail(errors::New(fail));
      auto r = std::make_unique<pkg::sdk::BakeResult>();
      r->ArtifactsDir = seen_.artifactsDir;
      return r;
    };
  }

  void PopulateCache() {
    fs::create_directories("cache/metadata");
    std::ofstream("cache/raw-disk.img") << "disk";
  }

  platform::testing::TempDir dir_{"qkrctl"};
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
  platform::slog::Logger saved_ = platform::slog::Default();
  std::string baked_path_;
  pkg::sdk::cli::cliConfig seen_;
};

TEST_F(RootTest, TreeAndHelp) {
  auto root = New();
  EXPECT_EQ(root->Name(), "qkrctl");
  std::vector<std::string> names;
  for (const auto& c : root->Commands()) names.push_back(c->Name());
  EXPECT_THAT(names, ::testing::IsSupersetOf({"bake", "config", "goss"}));
  std::erase_if(names, [](const std::string& n) { return n != "bake" && n != "config" && n != "goss"; });
  EXPECT_THAT(names, ElementsAre("bake", "config", "goss")) << "children in the order they are added";
  auto r = Execute({});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_THAT(r.out, HasSubstr("QKr image baker"));
  EXPECT_THAT(r.out, HasSubstr("--log-format"));
  // Help alone sets nothing up.
  EXPECT_FALSE(fs::exists("cache"));
}

TEST_F(RootTest, PreRunRefusesBadLoggingOptionsBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"--log-format", "text"}, "unsupported output format: must be one of [plain json]"},
           {{"--log-format", "JSON"}, "unsupported output format: must be one of [plain json]"},
           {{"--log-level", "verbose"}, "log level verbose not supported: slog: level string \"verbose\": unknown name"},
           {{"--log-file", "missing/dir/bake.log"},
            "error opening log file missing/dir/bake.log: open missing/dir/bake.log: no such file or directory"},
       }) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "bake");
    auto r = Execute(args, StandIn());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), c.message);
    if (c.args[0] == "--log-format") {
      EXPECT_TRUE(errors::Is(r.status.error(), pkg::errortypes::ErrUnsupportedOutputFormat));
    }
    EXPECT_EQ(baked_path_, "");
    EXPECT_FALSE(fs::exists("cache"));
  }
}

TEST_F(RootTest, LogFileIsPrivateAppendedAndCarriesTheChosenLevel) {
  struct Case {
    std::string format, level;
    bool debug_shown;
    std::string marker;
  };
  std::ofstream("bake.log") << "earlier line\n";
  ::chmod("bake.log", 0640);
  for (const auto& c : std::vector<Case>{
           {"json", "warn", false, "\"level\":\"INFO\""},
           {"plain", "DEBUG", true, "level=DEBUG msg=\"Clearing cache\""},
           {"json", "ERROR+1", false, "\"level\":\"INFO\""},
           {"plain", "info-4", true, "level=DEBUG"},
       }) {
    SCOPED_TRACE(c.level);
    for (const char* file : {"bake.log", "new.log"}) {
      auto r = Execute({"bake", "--log-format", c.format, "--log-level", c.level, "--log-file", file}, StandIn());
      ASSERT_TRUE(r.status) << r.status.error().Message();
    }
    const std::string log = ReadAll("new.log");
    EXPECT_EQ(log.find(c.marker) != std::string::npos, c.debug_shown) << log;
    fs::remove("new.log");
  }
  struct stat st {};
  ASSERT_EQ(::stat("bake.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  EXPECT_THAT(ReadAll("bake.log"), StartsWith("earlier line\n"));
  // A file the bake creates is readable by its owner only.
  Execute({"bake", "--log-file", "fresh.log"}, StandIn());
  ASSERT_EQ(::stat("fresh.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadAll("fresh.log"), HasSubstr("\"msg\":\"Image baking completed successfully\""));
}

// A FIFO nobody reads as the log file fails at once instead of blocking the run.
TEST_F(RootTest, LogFileThatIsAFIFOWithoutReader) {
  ASSERT_EQ(::mkfifo("fifo.log", 0600), 0);
  auto r = Execute({"bake", "--log-file", "fifo.log"}, StandIn());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "error opening log file fifo.log: open fifo.log: no such device or address");
}

// A link that names nothing as the log file makes no file where it points.
TEST_F(RootTest, LogFileThatIsALinkToNothingMakesNoFile) {
  fs::create_symlink("made-through-the-link.log", "link.log");
  auto r = Execute({"bake", "--log-file", "link.log"}, StandIn());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "error opening log file link.log: open link.log: is a symbolic link");
  EXPECT_FALSE(fs::exists("made-through-the-link.log"));
}

// The names in dir, sorted: an emptied engine state keeps only its lock file.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RootTest, CacheFolderIsMadeAndEmptiedOnlyWithNoCache) {
  {
    std::ofstream("cache") << "a file";
    auto r = Execute({"bake", "--keepCache"}, StandIn());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "error creating cache folder: mkdir cache: not a directory");
    fs::remove("cache");
  }
  platform::testing::TempDir data("qkrctl-xdg");
  platform::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  platform::testing::ScopedEnv rootless("BAKER_FF_ROOTLESS_BUILDKIT", "true");
  fs::create_directories(fs::path(data.path()) / "buildkit" / "snapshots");

  PopulateCache();
  ASSERT_TRUE(Execute({"bake", "--keepCache", "--log-file", "a.log"}, StandIn()).status);
  EXPECT_TRUE(fs::exists("cache/raw-disk.img"));
  EXPECT_THAT(ReadAll("a.log"), Not(HasSubstr("clearing cache")));
  EXPECT_FALSE(fs::is_empty(fs::path(data.path()) / "buildkit"));

  ASSERT_TRUE(Execute({"bake", "--keepCache", "--no-cache", "--log-file", "b.log"}, StandIn()).status);
  EXPECT_TRUE(fs::is_empty("cache"));
  EXPECT_THAT(ReadAll("b.log"), HasSubstr("\"msg\":\"clearing cache\""));
  EXPECT_EQ(Names(fs::path(data.path()) / "buildkit"), std::vector<std::string>{"lock"});
}

// The root's pre-run runs before every group: with --no-cache the configuration tools also start
// on an emptied cache folder and engine state.
TEST_F(RootTest, NoCacheEmptiesBeforeTheConfigurationTools) {
  platform::testing::TempDir data("qkrctl-xdg");
  platform::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  platform::testing::ScopedEnv rootless("BAKER_FF_ROOTLESS_BUILDKIT", "true");
  fs::create_directories(fs::path(data.path()) / "buildkit" / "snapshots");
  PopulateCache();
  auto r = Execute({"config", "list-variants", "--no-cache", "--log-file", "c.log"});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_TRUE(fs::is_empty("cache"));
  EXPECT_EQ(Names(fs::path(data.path()) / "buildkit"), std::vector<std::string>{"lock"});
  EXPECT_THAT(ReadAll("c.log"), HasSubstr("\"msg\":\"clearing cache\""));
  EXPECT_THAT(r.out, HasSubstr("lumora-5-immutable"));
}

// The groups of the baker's tree with the framework's help and completion commands, which a run
// adds to it.
std::vector<std::vector<std::string>> QkrctlGroups() {
  auto root = New();
  root->InitDefaultHelpCmd();
  root->InitDefaultCompletionCmd();
  return platform::cli::GroupWords(*root);
}

std::vector<std::string> Words(std::vector<std::string> head,
                               const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A working folder with a cache and an engine state, to show that a command set up nothing:
// no log file, no lock, the cache as it was, the engine's state not pruned.
class UntouchedFolderTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    fs::create_directories(fs::path(data_.path()) / "buildkit" / "snapshots");
    PopulateCache();
  }
  void ExpectUntouched() {
    EXPECT_TRUE(fs::exists("cache/raw-disk.img"));
    EXPECT_FALSE(fs::exists("X"));
    EXPECT_FALSE(fs::exists(".bake.lock"));
    EXPECT_EQ(Names(fs::path(data_.path()) / "buildkit"), std::vector<std::string>{"snapshots"});
  }

  platform::testing::TempDir data_{"qkrctl-xdg"};
  platform::testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  platform::testing::ScopedEnv rootless_{"BAKER_FF_ROOTLESS_BUILDKIT", "true"};
};

// Every command with children, run by itself, shows what its "--help" shows, with status 0, and
// sets nothing up, whatever options come with it.
TEST_F(UntouchedFolderTest, EveryGroupShowsItsHelpAndSetsNothingUp) {
  const auto groups = QkrctlGroups();
  EXPECT_THAT(groups, ::testing::IsSupersetOf(std::vector<std::vector<std::string>>{
                          {}, {"config"}, {"goss"}, {"completion"}}));
  for (const auto& words : groups) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Outcome asked = Execute(Words(words, {"--help"}));
    ASSERT_TRUE(asked.status) << asked.status.error().Message();
    const Outcome r = Execute(Words({"--no-cache", "--log-file", "X"}, words));
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_THAT(r.out, HasSubstr("Usage:"));
    EXPECT_EQ(r.out, asked.out);
    EXPECT_EQ(r.err, "");
    ExpectUntouched();
  }
}

// A word that names no child of a group is an unknown command, named with the group, before
// anything is set up; so is a word after "--". A near miss names the child meant.
TEST_F(UntouchedFolderTest, AWordThatNamesNoChildOfAGroupIsRefused) {
  for (const auto& words : QkrctlGroups()) {
    SCOPED_TRACE(::testing::PrintToString(words));
    std::string path = "qkrctl";
    for (const auto& w : words) path += " " + w;
    const std::string message = "unknown command \"nosuch\" for \"" + path + "\"";
    const Outcome r = Execute(Words(Words({"--no-cache", "--log-file", "X"}, words), {"nosuch"}));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), message);
    EXPECT_EQ(r.err, "Error: " + message + "\nRun '" + path + " --help' for usage.\n");
    EXPECT_EQ(r.out, "");
    ExpectUntouched();
  }
  const Outcome near = Execute({"--no-cache", "config", "valdate"});
  ASSERT_FALSE(near.status);
  EXPECT_THAT(near.err, StartsWith("Error: unknown command \"valdate\" for \"qkrctl config\"\n\n"
                                   "Did you mean this?\n\tvalidate\n"));
  const Outcome dashes = Execute({"--no-cache", "--log-file", "X", "config", "--", "validate"});
  ASSERT_FALSE(dashes.status);
  EXPECT_EQ(dashes.status.error().Message(), "unknown command \"validate\" for \"qkrctl config\"");
  ExpectUntouched();
}

// Requests for completion choices and usage errors set nothing up either.
TEST_F(UntouchedFolderTest, CompletionRequestsAndUsageErrorsSetNothingUp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {{"__complete", "config", ""}, ""},
      {{"__completeNoDesc", "--no-cache", "--log-file", "X", "c"}, ""},
      {{"--no-cache", "--log-file", "X", "config", "generate"},
       "required flag(s) \"output\", \"variant\" not set"},
      {{"--no-cache", "--log-file", "X", "goss", "validate", "-t", "lumora-5"},
       "required flag(s) \"goss-spec\", \"image-source\", \"vm-name\" not set"},
      {{"--no-cache", "--log-file", "X", "config", "list-variants", "--bogus"},
       "unknown flag: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove_all("cache");
    const Outcome r = Execute(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.status) << r.status.error().Message();
      EXPECT_THAT(r.out, HasSubstr(":4\n"));
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(), c.error);
    }
    EXPECT_FALSE(fs::exists("cache"));
    EXPECT_FALSE(fs::exists("X"));
    EXPECT_FALSE(fs::exists(".bake.lock"));
    PopulateCache();
  }
}

TEST_F(RootTest, BakeOptionsReachTheConfigurationBake) {
  platform::testing::ScopedEnv observer("ZRQ_OBSERVER_HOME", nullptr);
  ASSERT_TRUE(Execute({"bake", "-f", "node.yaml", "-s", "--log-file", "l.log"}, StandIn()).status);
  EXPECT_EQ(baked_path_, "node.yaml");
  EXPECT_EQ(seen_.artifactsDir, "artifacts");
  EXPECT_EQ(seen_.buildCARootExtra, "");

  // The observer's certificate becomes the extra build roots.
  fs::create_directories("observer/bin/runtime/observer/.mitmproxy");
  std::ofstream("observer/bin/runtime/observer/.mitmproxy/mitmproxy-ca-cert.pem") << "PEM";
  platform::testing::ScopedEnv set("ZRQ_OBSERVER_HOME", (fs::path(dir_.path()) / "observer").c_str());
  ASSERT_TRUE(Execute({"bake", "--file", "node.yaml", "--output", "out", "-s", "--log-file", "l.log"}, StandIn()).status);
  EXPECT_EQ(seen_.artifactsDir, "out");
  EXPECT_EQ(seen_.buildCARootExtra, "PEM");
}

// Where the artefacts of a configuration land, through the real wrapper in a dry run.
TEST_F(RootTest, OutputDirectoryAndTheImageName) {
  std::ofstream("node.yaml") << Config("node-rel.1");
  bake::BakeFunc dry = [](const std::string& path, std::vector<pkg::sdk::cli::Option> opts) {
    opts.push_back([](pkg::sdk::cli::cliConfig& c) { c.dryRun = true; });
    return pkg::sdk::cli::BakeFromConfig(path, opts);
  };
  struct Case {
    std::vector<std::string> args;
    std::string dir;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "artifacts/node-rel.1"},
           {{"-o", "out"}, "out/node-rel.1"},
       }) {
    std::vector<std::string> args{"bake", "-f", "node.yaml", "--log-file", "l.log", "--log-format", "plain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(Execute(args, dry).status);
    EXPECT_THAT(ReadAll("l.log"), HasSubstr("msg=\"Image baking completed successfully\" output=" + c.dir + "\n"));
    fs::remove("l.log");
  }
  // An empty output directory or configuration path names nothing: refused with its option
  // before the bake starts (an empty output made the artefacts folder the image's name).
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-o", ""}, {"--output="}, {"-f", ""}, {"--file", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> all{"bake", "-f", "node.yaml", "--log-file", "l.log"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = Execute(all, dry);
    ASSERT_FALSE(r.status);
    const std::string option =
        args[0].starts_with("--o") || args[0] == "-o" ? "-o, --output" : "-f, --file";
    EXPECT_EQ(r.status.error().Message(),
              "invalid argument \"\" for \"" + option + "\" flag: a path cannot be empty");
    EXPECT_FALSE(fs::exists("l.log")) << "nothing is set up";
  }
}

TEST_F(RootTest, BakeFailuresAndTheCacheAfterThem) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bake::BakeFunc fn;
    std::string message;  // prefix
    bool cache_kept;
  };
  auto failing = StandIn("the registry went away");
  for (const auto& c : std::vector<Case>{
           {"no file", {}, nullptr, "bake failed: failed to parse config file : reading config file \".\": is a directory", false},
           {"failing bake", {}, failing, "bake failed: the registry went away", false},
           {"failing bake, kept", {"-s"}, failing, "bake failed: the registry went away", true},
           {"bad configuration", {"-f", "bad.yaml"}, nullptr, "bake failed: failed to parse config file bad.yaml: decoding config file \"bad.yaml\": ",
            false},
       }) {
    SCOPED_TRACE(c.name);
    std::ofstream("bad.yaml") << "metadata: [\n";
    PopulateCache();
    std::vector<std::string> args{"bake", "--log-file", "l.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Execute(args, c.fn);
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().Message(), StartsWith(c.message));
    EXPECT_EQ(fs::exists("cache/raw-disk.img"), c.cache_kept);
    EXPECT_FALSE(fs::exists("artifacts"));
  }
}

// A signal is the bake's end when the bake stops by it: the failure with the context's error, no
// success line, the cache emptied, and the process ends by the signal. One that comes once the
// bake returned its artefacts (they are in place and whole) leaves a completed bake: the success
// line last, after a warning naming the signal, the cache emptied, and status 0.
TEST_F(RootTest, ASignalStopsTheBakeUnlessItsArtefactsAreInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bake as the command sees it: a signal arrives, then it returns as a bake does that looked
  // at the context before its artefacts were put in place (stopped) or after (complete).
  const auto signalled = [](bool stopped) -> bake::BakeFunc {
    return [stopped](const std::string&, const std::vector<pkg::sdk::cli::Option>& opts)
               -> errors::Result<std::unique_ptr<pkg::sdk::BakeResult>> {
      pkg::sdk::cli::cliConfig seen;
      for (const auto& o : opts) o(seen);
      ::kill(::getpid(), SIGTERM);
      platform::testing::Eventually([&] { return seen.ctx && seen.ctx->Cancelled(); });
      if (stopped) return errors::Fail(seen.ctx->Err().error());
      auto done = std::make_unique<pkg::sdk::BakeResult>();
      done->ArtifactsDir = "artifacts/node";
      return done;
    };
  };
  // Prints the command's error, what became of the cache, and the log.
  const auto run = [&](bool stopped) {
    PopulateCache();
    auto r = Execute({"bake", "--log-file", "l.log", "--log-format", "plain"}, signalled(stopped));
    const std::string log = ReadAll("l.log");
    std::fprintf(stderr, "%s\ncache %s, %s\n%s",
                 r.status ? "ok" : r.status.error().Message().c_str(),
                 fs::exists("cache/raw-disk.img") ? "kept" : "emptied",
                 log.find("Image baking completed") == std::string::npos ? "no success line"
                                                                         : "a success line",
                 log.c_str());
    // The child made a fixture, and so a folder, of its own, and ends without destroying it.
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
    std::exit(r.status ? 0 : 1);
  };
  EXPECT_EXIT(run(true), ::testing::KilledBySignal(SIGTERM),
              "^bake failed: context canceled \\(stopped by SIGTERM\\)\ncache emptied, no success "
              "line\n(.|\n)*msg=\"interrupted: stopping "
              "the bake after its clean-ups \\(a second signal stops at once\\)\" "
              "signal=SIGTERM\n");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0),
              "^ok\ncache emptied, a success line\n(.|\n)*msg=\"interrupted: stopping the bake "
              "after its clean-ups \\(a second "
              "signal stops at once\\)\" signal=SIGTERM\n(.|\n)*level=WARN msg=\"the signal came "
              "once the artefacts were in place: the bake is complete\" signal=SIGTERM "
              "output=artifacts/node\n(.|\n)*msg=\"Image baking completed successfully\" "
              "output=artifacts/node\n$");
}

// A bake goes on without a log that stops taking records (a reader gone, a full disk): it is not
// killed by SIGPIPE, it ends as its bake does (the cache emptied after it either way), and it
// names the lost log once on standard error as it ends.
TEST_F(RootTest, ABakeGoesOnWithoutALostLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output a pipe whose reader has gone, or /dev/null, as the bake starts.
  const auto run = [&](std::vector<std::string> args, const std::string& fail) {
    ::signal(SIGPIPE, SIG_DFL);
    std::fflush(stdout);
    int p[2];
    if (::pipe(p) != 0) std::exit(3);
    ::close(p[0]);
    ::dup2(args.empty() ? p[1] : ::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    PopulateCache();
    args.insert(args.begin(), "bake");
    auto r = Execute(args, StandIn(fail));
    std::fprintf(stderr, "%s, cache %s\n", r.status ? "ok" : r.status.error().Message().c_str(),
                 fs::exists("cache/raw-disk.img") ? "kept" : "emptied");
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
    std::exit(r.status ? 0 : 1);
  };
  EXPECT_EXIT(run({}, ""), ::testing::ExitedWithCode(0),
              "^the bake's log could not be written \\(standard output: Broken pipe\\): the bake went on "
              "without it\nok, cache emptied\n$");
  EXPECT_EXIT(run({"--log-file", "/dev/full"}, "no disk"), ::testing::ExitedWithCode(1),
              "^the bake's log could not be written \\(/dev/full: No space left on device\\): the bake went "
              "on without it\nbake failed: no disk, cache emptied\n$");
}

// With a log file, standard output is not the log: closed, it costs the log nothing, and the
// bake that wrote nothing there ends without a notice; one that did write there is told as
// standard output lost, not as its log.
TEST_F(RootTest, ALogFileIsNotLostWithStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&](bool prints) {
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
    platform::stdio::ReserveStandardDescriptors();
    auto inner = StandIn();
    auto r = Execute({"bake", "--log-file", "l.log", "--log-format", "json"},
                     [&](const std::string& p, const std::vector<pkg::sdk::cli::Option>& o) {
                       platform::slog::Warn("not found qkrconstraints directory");
                       if (prints) std::fputs("not the log\n", stdout);
                       return inner(p, o);
                     });
    const std::string log = ReadAll("l.log");
    std::fprintf(
        stderr, "%s, %s\n", r.status ? "ok" : r.status.error().Message().c_str(),
        log.find("\"msg\":\"not found qkrconstraints directory\"") != std::string::npos &&
                log.find("\"msg\":\"Image baking completed successfully\"") != std::string::npos
            ? "the log whole"
            : "the log not whole");
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
    std::exit(r.status ? 0 : 1);
  };
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "^ok, the log whole\n$");
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0),
              "^the bake's standard output could not be written \\(standard output: Bad file "
              "descriptor\\): the bake went on without it\nok, the log whole\n$");
}

// A certificate that is missing, or is a FIFO nobody writes, stops the command at once, before
// the bake and without touching the cache.
TEST_F(RootTest, ObserverCertificateUnreadableStopsBeforeTheBake) {
  platform::testing::ScopedEnv set("ZRQ_OBSERVER_HOME", dir_.path().c_str());
  const std::string cert = dir_.path() + "/bin/runtime/observer/.mitmproxy/mitmproxy-ca-cert.pem";
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo);
    if (fifo) {
      fs::create_directories(fs::path(cert).parent_path());
      ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0);
    }
    PopulateCache();
    auto r = Execute({"bake", "--log-file", "l.log"}, StandIn());
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().Message(), StartsWith("bake failed: error reading ZRQ observer CA cert from " + cert + ": "));
    if (fifo) {
      EXPECT_THAT(r.status.error().Message(), HasSubstr("not a regular file"));
    }
    EXPECT_EQ(baked_path_, "");
    EXPECT_TRUE(fs::exists("cache/raw-disk.img"));
  }
}

// Special files where the log file is expected: a device takes the records, a directory does not.
TEST_F(RootTest, LogFileOnSpecialFiles) {
  ASSERT_TRUE(Execute({"bake", "-s", "--log-file", "/dev/null"}, StandIn()).status);
  fs::create_directory("logs");
  auto r = Execute({"bake", "-s", "--log-file", "logs"}, StandIn());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "error opening log file logs: open logs: is a directory");
}

TEST_F(RootTest, CacheThatCannotBeEmptiedAfterTheBake) {
  // The cache folder is gone by the time the bake ends.
  auto vanish = [this](bake::BakeFunc inner) -> bake::BakeFunc {
    return [inner](const std::string& p, const std::vector<pkg::sdk::cli::Option>& o) {
      fs::remove_all("cache");
      return inner(p, o);
    };
  };
  auto ok = Execute({"bake", "--log-file", "l.log"}, vanish(StandIn()));
  ASSERT_FALSE(ok.status);
  EXPECT_THAT(ok.status.error().Message(), StartsWith("error clearing cache: "));
  auto failed = Execute({"bake", "--log-file", "l.log"}, vanish(StandIn("broke")));
  ASSERT_FALSE(failed.status);
  EXPECT_THAT(failed.status.error().Message(), StartsWith("bake failed: broke (cleanup failed: "));
}

// While another bake holds the working directory, a bake (or anything that empties the cache)
// stops at once, naming the directory, before the cache is touched; the configuration tools
// without --no-cache run all the same.
TEST_F(RootTest, OneBakePerWorkingDirectory) {
  PopulateCache();
  platform::testing::LockHeldElsewhere other(".bake.lock");
  ASSERT_TRUE(other.held());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bake", "-f", "node.yaml", "--log-file", "l.log"},
           {"--no-cache", "bake", "-f", "node.yaml", "--log-file", "l.log"},
           {"config", "list-variants", "--no-cache", "--log-file", "l.log"},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = Execute(args, StandIn());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "another bake is using " + dir_.path());
    EXPECT_TRUE(errors::Is(r.status.error(), pkg::errortypes::ErrFolderInUse));
    EXPECT_EQ(baked_path_, "");
    EXPECT_TRUE(fs::exists("cache/raw-disk.img"));
  }
  auto tools = Execute({"config", "list-variants", "--log-file", "l.log"});
  ASSERT_TRUE(tools.status) << tools.status.error().Message();
}

// A bake holding the working directory in another process, its log set up as a bake's is
// (StartLog) on the file at path, or on its standard output sent to the file at stdout_to; it
// writes one record and waits until the object goes. held() tells whether it got that far.
class RunningBake {
 public:
  RunningBake(const std::string& path, const std::string& stdout_to = "") {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (!stdout_to.empty()) {
        const int fd = ::open(stdout_to.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(1);
      }
      if (!StartLog({"plain", platform::slog::LevelInfo, path}, true)) ::_exit(1);
      platform::slog::Info("the running bake's own record");
      platform::stdio::SettleSideOutputs();
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      (void)::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~RunningBake() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A bake (or anything that empties the cache) refused the working directory writes no record to
// the log of the bake that holds it, however it names that file (the same path, another link to
// it, the file the holder's standard output goes to); a log of its own still ends with the
// refusal's ERROR record.
TEST_F(RootTest, ARefusedBakeLeavesTheRunningBakesLogAlone) {
  const std::string in_use = "another bake is using " + dir_.path();
  const struct {
    std::string name;
    std::string holder_log, holder_stdout;  // the running bake's
    std::vector<std::string> args;          // the refused run's
    std::string own_log;                    // where the refused run's ERROR record lands, if any
  } rows[] = {
      {"the same path", "running.log", "", {"bake", "-f", "node.yaml", "--log-file", "running.log"}, ""},
      {"the same path, emptying the cache",
       "running.log",
       "",
       {"config", "list-variants", "--no-cache", "--log-file", "running.log"},
       ""},
      {"another link to the file", "running.log", "", {"bake", "--log-file", "link.log"}, ""},
      {"the file the holder's standard output goes to",
       "",
       "running.log",
       {"bake", "--log-file", "running.log"},
       ""},
      {"a log of its own", "running.log", "", {"bake", "--log-file", "mine.log"}, "mine.log"},
      {"the file of the holder's standard output, not its log",
       "elsewhere.log",
       "running.log",
       {"bake", "--log-file", "running.log"},
       "running.log"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* f : {"running.log", "link.log", "mine.log", "elsewhere.log"}) fs::remove(f);
    std::ofstream("running.log") << "";
    fs::create_hard_link("running.log", "link.log");
    RunningBake holder(row.holder_log, row.holder_stdout);
    ASSERT_TRUE(holder.held());
    const std::string holder_log = row.holder_log.empty() ? "running.log" : row.holder_log;
    const std::string holders = ReadAll(holder_log);
    ASSERT_THAT(holders, HasSubstr("the running bake's own record"));
    auto args = row.args;
    for (const char* a : {"--log-format", "plain"}) args.push_back(a);
    auto r = Execute(args, StandIn());
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), in_use);
    EXPECT_EQ(baked_path_, "");
    platform::stdio::SettleSideOutputs();
    platform::slog::SetDefault(saved_);
    EXPECT_EQ(ReadAll(holder_log), holders) << "the running bake's log holds only its records";
    if (row.own_log.empty()) continue;
    platform::testing::ExpectLastRecordIsTheError(ReadAll(row.own_log), "plain", in_use);
  }
}

// A bake that could not write some of its metadata files says so, naming them, in its last line.
TEST_F(RootTest, TheLastLineNamesMissingMetadataFiles) {
  auto incomplete = [this](const std::string& p, const std::vector<pkg::sdk::cli::Option>& o)
      -> errors::Result<std::unique_ptr<pkg::sdk::BakeResult>> {
    auto r = StandIn()(p, o);
    if (r) (*r)->MissingMetadata = {"kernel_config", "package_list.json"};
    return r;
  };
  ASSERT_TRUE(Execute({"bake", "-f", "node.yaml", "--log-file", "l.log", "--log-format", "plain"},
                      incomplete)
                  .status);
  const std::string log = ReadAll("l.log");
  EXPECT_THAT(
      log,
      HasSubstr("level=WARN msg=\"Image baking completed, but its metadata files are incomplete\" "
                "output=artifacts missing=\"kernel_config package_list.json\"\n"));
  EXPECT_THAT(log, Not(HasSubstr("Image baking completed successfully")));
}

}  // namespace
}  // namespace cmd

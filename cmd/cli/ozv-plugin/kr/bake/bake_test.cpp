// The plug-in's bake command under a plug-in-like root: the baker root's options on it, the
// set-up in front of the bake, and what the framework prints when it fails.

#include "cmd/cli/ozv-plugin/kr/bake/bake.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fileio/fileio.h"
#include "platform/slog/logger.h"
#include "platform/testing/testing.h"

namespace cmd::cli::ozv_plugin::kr::bake {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadAll(const std::string& path) { return platform::fileio::ReadFile(path).value_or(""); }

struct Outcome {
  platform::errors::Status status;
  std::string err;
};

class PluginBakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cwd_.ok()); }
  void TearDown() override { platform::slog::SetDefault(saved_); }

  // A root with the plug-in's own persistent log-file option and the bake command.
  Outcome Execute(const std::vector<std::string>& args) {
    auto root = platform::cli::Command::New("darivarura-razurer", "Kubernetes release operations");
    root->PersistentFlags().StringVarP(nullptr, "log-file", "", "", "Log file path");
    auto bake = GetCommand();
    EXPECT_TRUE(bake);
    root->AddCommand(bake);
    std::ostringstream out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetArgs(args);
    Outcome r{root->Execute(), ""};
    r.err = err.str();
    return r;
  }

  platform::testing::TempDir dir_{"kr-bake"};
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
  platform::slog::Logger saved_ = platform::slog::Default();
};

TEST_F(PluginBakeTest, CarriesTheBakerRootsOptions) {
  auto bake = GetCommand();
  ASSERT_TRUE(bake);
  EXPECT_EQ(bake->Name(), "bake");
  EXPECT_FALSE(bake->HasParent());
  struct Case {
    const char* name;
    const char* def;
  };
  for (const auto& c : std::vector<Case>{
           {"log-format", "json"}, {"log-level", "INFO"}, {"log-file", ""}, {"no-cache", "false"}}) {
    auto* f = bake->PersistentFlags().Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def);
  }
  for (const char* local : {"file", "output", "keepCache"}) EXPECT_NE(bake->Flags().Lookup(local), nullptr) << local;
}

// Failures of the set-up: nothing is created, and the framework's own line is printed for the
// errors found before the level is known, not after.
TEST_F(PluginBakeTest, SetUpFailuresAndTheFrameworksErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool framework_line;
    bool cache_made;
  };
  for (const auto& c : std::vector<Case>{
           {{"--log-format", "text"}, "unsupported output format: must be one of [plain json]", true, false},
           {{"--log-level", "loud"}, "log level loud not supported: slog: level string \"loud\": unknown name", true,
            false},
           {{"--log-file", "no/such/dir.log"},
            "error opening log file no/such/dir.log: open no/such/dir.log: no such file or directory", false, false},
           // The bake itself fails (no configuration file); ERROR+1 keeps the framework's line.
           {{"--log-level", "ERROR+1", "--log-file", "l.log"}, "bake failed: failed to parse config file : reading config file \".\": is a directory", true, true},
           {{"--log-level", "warn", "--log-file", "l.log"}, "bake failed: failed to parse config file : reading config file \".\": is a directory", false, true},
       }) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args{"bake"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Execute(args);
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().Message(), StartsWith(c.message));
    EXPECT_EQ(r.err.find("Error: ") != std::string::npos, c.framework_line) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
    EXPECT_EQ(fs::exists("cache"), c.cache_made);
    fs::remove_all("cache");
  }
}

TEST_F(PluginBakeTest, LogFileBeforeOrAfterTheCommandWord) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bake", "--log-file", "bake.log", "--log-format", "plain"},
           {"--log-file", "bake.log", "bake", "--log-format", "plain"},
       }) {
    fs::remove("bake.log");
    auto r = Execute(args);
    ASSERT_FALSE(r.status);
    const std::string log = ReadAll("bake.log");
    EXPECT_THAT(log, HasSubstr("level=INFO msg=\"Starting image baking process\" config=\"\""));
    // The log names the bake's paths and images: the file is the user's alone, as qkrctl's.
    struct stat st {};
    ASSERT_EQ(::stat("bake.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Appends to what the file holds.
  Execute({"bake", "--log-file", "bake.log"});
  EXPECT_THAT(ReadAll("bake.log"), StartsWith("time="));
  EXPECT_THAT(ReadAll("bake.log"), HasSubstr("{\"time\":"));
}

TEST_F(PluginBakeTest, NoCacheEmptiesTheCacheFolderBeforeTheBake) {
  for (bool no_cache : {false, true}) {
    SCOPED_TRACE(no_cache);
    fs::create_directories("cache/metadata");
    std::ofstream("cache/raw-disk.img") << "disk";
    fs::remove("l.log");
    // --keepCache so that only the set-up touches the cache.
    std::vector<std::string> args{"bake", "--keepCache", "--log-file", "l.log"};
    if (no_cache) args.push_back("--no-cache");
    Execute(args);
    EXPECT_EQ(fs::is_empty("cache"), no_cache);
    EXPECT_EQ(ReadAll("l.log").find("\"msg\":\"clearing cache\"") != std::string::npos, no_cache);
  }

  // A cache folder that is a link is refused before the bake, and the folder it names is kept.
  fs::remove_all("cache");
  fs::create_directories("elsewhere");
  std::ofstream("elsewhere/keep") << "k";
  fs::create_directory_symlink(dir_.path() + "/elsewhere", "cache");
  const Outcome refused = Execute({"bake", "--keepCache", "--no-cache", "--log-file", "l.log"});
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Message(), "error creating cache folder: mkdir cache: is a symbolic link");
  EXPECT_TRUE(fs::exists("elsewhere/keep"));
}

}  // namespace
}  // namespace cmd::cli::ozv_plugin::kr::bake

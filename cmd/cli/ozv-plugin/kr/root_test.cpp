// The plug-in's command tree as every start builds it: each group, found by walking the tree,
// shows its help and sets nothing up; a word that names no child of a group is refused.

#include "cmd/cli/ozv-plugin/kr/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace cmd::cli::ozv_plugin::kr {
namespace {

namespace fs = std::filesystem;
using platform::cli::Command;

struct Outcome {
  platform::errors::Status status;
  std::string out, err;
};

std::vector<std::string> Words(std::vector<std::string> head,
                               const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class PluginTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    fs::create_directories(home_);
  }

  std::unique_ptr<plugin::Plugin> Made() {
    auto p = New(Descriptor());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // The groups of the tree with the framework's help and completion commands, which a run adds.
  std::vector<std::vector<std::string>> PluginGroups() {
    auto p = Made();
    if (!p) return {};
    p->Cmd->InitDefaultHelpCmd();
    p->Cmd->InitDefaultCompletionCmd();
    return platform::cli::GroupWords(*p->Cmd);
  }

  Outcome Execute(const std::vector<std::string>& args) {
    auto p = Made();
    if (!p) return {platform::errors::Fail(platform::errors::New("no plug-in")), "", ""};
    std::ostringstream out, err;
    p->Cmd->SetOut(&out);
    p->Cmd->SetErr(&err);
    Outcome r{p->Execute(args), "", ""};
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Nothing was made in the working folder or the home folder.
  void ExpectNothingMade() {
    EXPECT_TRUE(fs::is_empty(home_));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"home"});
  }

  platform::testing::TempDir dir_{"kr-tree"};
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
  fs::path home_ = fs::path(dir_.path()) / "home";
  platform::testing::ScopedEnv home_env_{"HOME", home_.c_str()};
  platform::testing::ScopedEnv group_{"OZV_CLI_INVOKED_GROUP", nullptr};
  platform::testing::ScopedEnv command_{"OZV_CLI_INVOKED_COMMAND", nullptr};
  platform::testing::ScopedEnv mapped_{"OZV_CLI_COMMAND_MAPPED_FROM", nullptr};
};

// Every command with children, run by itself, shows what its "--help" shows, with status 0, and
// makes nothing, whatever of the plug-in's options come with it.
TEST_F(PluginTree, EveryGroupShowsItsHelpAndMakesNothing) {
  const auto groups = PluginGroups();
  EXPECT_THAT(groups, ::testing::IsSupersetOf(
                          std::vector<std::vector<std::string>>{{}, {"os"}, {"completion"}}));
  for (const auto& words : groups) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Outcome asked = Execute(Words(words, {"--help"}));
    ASSERT_TRUE(asked.status) << asked.status.error().Message();
    const Outcome r = Execute(Words({"--log-file", "X", "--verbose", "3"}, words));
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_THAT(r.out, ::testing::HasSubstr("Usage:"));
    EXPECT_EQ(r.out, asked.out);
    EXPECT_EQ(r.err, "");
    ExpectNothingMade();
  }
}

// A word that names no child of a group is an unknown command, named with the group.
TEST_F(PluginTree, AWordThatNamesNoChildOfAGroupIsRefused) {
  for (const auto& words : PluginGroups()) {
    SCOPED_TRACE(::testing::PrintToString(words));
    std::string path = "darivarura-razurer";
    for (const auto& w : words) path += " " + w;
    const std::string message = "unknown command \"nosuch\" for \"" + path + "\"";
    const Outcome r = Execute(Words(Words({"--log-file", "X"}, words), {"nosuch"}));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), message);
    EXPECT_EQ(r.err, "Error: " + message + "\nRun '" + path + " --help' for usage.\n");
    EXPECT_EQ(r.out, "");
    ExpectNothingMade();
  }
  // The release name of "os get" is its argument, not a command word.
  const Outcome get = Execute({"os", "get", "nosuch", "--log-file", "X"});
  ASSERT_FALSE(get.status);
  EXPECT_THAT(get.status.error().Message(),
              ::testing::Not(::testing::HasSubstr("unknown command")));
}

}  // namespace
}  // namespace cmd::cli::ozv_plugin::kr

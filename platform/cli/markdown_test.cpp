/*
 * Generates pages for a small tree, a root with one visible and one hidden command, into a
 * temporary directory, then compares the file names and the page text. The prepender adds nothing
 * and the link handler adds "x_", so a link can be told from a file name.
 */
#include "platform/cli/markdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::cli {
namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Markdown, OnePagePerAvailableCommand) {
  auto root = Command::New("tool", "The tool");
  // Set on the root only: the page of get has no date line either, because rendering looks at
  // every ancestor. It also keeps the expected text the same from day to day.
  root->disable_auto_gen_tag = true;
  std::string out;
  root->PersistentFlags().StringVarP(&out, "log-file", "", "", "Log file path");
  auto get = Command::New("get NAME", "Get a thing");
  get->long_help = "Gets one thing.";
  get->run = [](Command&, const Args&) -> errors::Status { return {}; };
  bool all = false;
  get->Flags().BoolVarP(&all, "all", "a", false, "all of them");
  auto secret = Command::New("secret", "hidden");
  secret->hidden = true;
  // The command could run just like get, so only the hidden mark keeps it out.
  secret->run = get->run;
  root->AddCommands({get, secret});

  auto dir = std::filesystem::temp_directory_path() / ("md-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto st = GenMarkdownTreeCustom(
      *root, dir.string(), [](const std::string&) { return std::string(); },
      [](const std::string& link) { return "x_" + link; });
  ASSERT_TRUE(st);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(files.begin(), files.end());
  // The help command has no file: the children are collected before rendering the root adds it.
  EXPECT_EQ(files, (std::vector<std::string>{"tool.md", "tool_get.md"}));
  EXPECT_EQ(ReadFile(dir / "tool_get.md"),
            "## tool get\n\n"
            "Get a thing\n\n"
            "### Synopsis\n\n"
            "Gets one thing.\n\n"
            "```\ntool get NAME [flags]\n```\n\n"
            "### Options\n\n```\n"
            "  -a, --all    all of them\n"
            "  -h, --help   help for get\n"
            "```\n\n"
            "### Options inherited from parent commands\n\n```\n"
            "      --log-file string   Log file path\n"
            "```\n\n"
            "### SEE ALSO\n\n"
            "* [tool](x_tool.md)\t - The tool\n\n");
  std::string top = ReadFile(dir / "tool.md");
  EXPECT_NE(top.find("* [tool get](x_tool_get.md)\t - Get a thing\n"), std::string::npos);
  EXPECT_NE(top.find("* [tool help](x_tool_help.md)\t - Help about any command\n"), std::string::npos);
  EXPECT_EQ(top.find("secret"), std::string::npos);
  EXPECT_EQ(top.find("Auto generated"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::cli

/*
 * Renders a command as a Markdown page and writes such pages for a whole command tree. The tree
 * walk recurses into the listed children first, then renders the command itself and writes its
 * page. Links and file names are made by the same rule from the command path, so they must change
 * together; the link handler may then alter the link. Rendering modifies the command: it sets up
 * the default help and may turn off the date line.
 */
#include "platform/cli/markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "platform/fileio/fileio.h"

namespace platform::cli {

namespace {

std::string Underscored(std::string s) {
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

bool Listed(Command& c) { return c.IsAvailableCommand() && !c.IsAdditionalHelpTopicCommand(); }

bool HasSeeAlso(Command& cmd) {
  if (cmd.HasParent()) return true;
  for (const auto& c : cmd.Commands())
    if (Listed(*c)) return true;
  return false;
}

}  // namespace

std::string MarkdownPage(Command& cmd, const LinkHandler& link_handler) {
  // Both calls come before any flags or children are read, so the page's options include help and
  // a root's links include its help command.
  cmd.InitDefaultHelpCmd();
  cmd.InitDefaultHelpFlag();
  std::string buf;
  std::string name = cmd.CommandPath();
  buf += "## " + name + "\n\n";
  buf += cmd.short_help + "\n\n";
  if (!cmd.long_help.empty()) buf += "### Synopsis\n\n" + cmd.long_help + "\n\n";
  if (cmd.Runnable()) buf += fmt::format("```\n{}\n```\n\n", cmd.UseLine());
  if (!cmd.example.empty()) buf += fmt::format("### Examples\n\n```\n{}\n```\n\n", cmd.example);

  FlagSet local = cmd.NonInheritedFlags();
  if (local.HasAvailableFlags()) buf += "### Options\n\n```\n" + local.FlagUsages() + "```\n\n";
  FlagSet inherited = cmd.InheritedFlags();
  if (inherited.HasAvailableFlags())
    buf +=
        "### Options inherited from parent commands\n\n```\n" + inherited.FlagUsages() + "```\n\n";

  if (HasSeeAlso(cmd)) {
    buf += "### SEE ALSO\n\n";
    if (Command* parent = cmd.Parent()) {
      std::string pname = parent->CommandPath();
      buf += fmt::format("* [{}]({})\t - {}\n", pname, link_handler(Underscored(pname + ".md")),
                         parent->short_help);
      // One ancestor that turns the date line off is enough, and the setting stays on cmd after
      // the call.
      for (Command* p = parent; p; p = p->Parent())
        if (p->disable_auto_gen_tag) cmd.disable_auto_gen_tag = true;
    }
    // A copy, so sorting leaves the command's own order alone.
    std::vector<CommandPtr> children = cmd.Commands();
    std::stable_sort(
        children.begin(), children.end(),
        [](const CommandPtr& a, const CommandPtr& b) { return a->Name() < b->Name(); });
    for (const auto& child : children) {
      if (!Listed(*child)) continue;
      std::string cname = name + " " + child->Name();
      buf += fmt::format("* [{}]({})\t - {}\n", cname, link_handler(Underscored(cname + ".md")),
                         child->short_help);
    }
    buf += "\n";
  }
  if (!cmd.disable_auto_gen_tag) {
    std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%-d-%b-%Y", std::localtime(&now));
    buf += fmt::format("###### Auto generated on {}\n", date);
  }
  return buf;
}

errors::Status GenMarkdownTreeCustom(Command& cmd, const std::string& dir,
                                     const FilePrepender& prepender,
                                     const LinkHandler& link_handler) {
  // A failure returns at once: pages already written stay, and a command's own page is written
  // only after those of its listed descendants.
  std::vector<CommandPtr> children = cmd.Commands();
  for (const auto& c : children) {
    if (!Listed(*c)) continue;
    if (auto st = GenMarkdownTreeCustom(*c, dir, prepender, link_handler); !st) return st;
  }
  // For "tool get" in "docs" this is "docs/tool_get.md"; the prepender receives it with the
  // directory.
  std::string filename =
      (std::filesystem::path(dir) / Underscored(cmd.CommandPath() + ".md")).string();
  // Each page appears whole or not at all: one the file system cannot take fails the tree.
  return fileio::WriteFile(filename, prepender(filename) + MarkdownPage(cmd, link_handler),
                           fileio::FileMode::KeepExisting(0666));
}

}  // namespace platform::cli

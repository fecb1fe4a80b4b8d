// The hidden generate-docs command: the plug-in's commands as the host program shows them, one
// Markdown page per command.

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "platform/cli/markdown.h"
#include "platform/gocompat/strconv.h"
#include "plugin/invocation.h"
#include "plugin/plugin.h"

namespace plugin {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultDocsDir = "docs/cli/commands";

// Walks the destination path one word at a time. For "cluster list", the prefix "cluster" gets an
// empty command if none exists, and the full path then gets copy under it, renamed to "list".
void mapCommand(cli::Command& docs_root, const cli::CommandPtr& copy, const CommandMapEntry& entry) {
  if (entry.DestinationCommandPath.empty()) return;
  auto words = hierarchyFromPath(entry.DestinationCommandPath);
  for (size_t i = 1; i <= words.size(); ++i) {
    std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<long>(i));
    auto [found, parent] = findSubCommandByHierarchy(&docs_root, prefix, matchOnCommandName);
    if (!parent) return;
    // A command already there is kept. If it stands at the full path, copy is not added at all, so
    // of two entries with one destination the first handled wins.
    if (found) continue;
    if (i == words.size()) {
      // The source may be hidden below the plug-in root, but its mapped copy has to show.
      copy->hidden = false;
      if (!entry.Description.empty()) copy->short_help = entry.Description;
      if (!entry.Aliases.empty()) {
        // The new name heads the list and replaces the source's aliases; without aliases in the
        // entry, the source's stay.
        copy->aliases = {words.back()};
        copy->aliases.insert(copy->aliases.end(), entry.Aliases.begin(), entry.Aliases.end());
      }
      copy->use = words.back();
      parent->AddCommand(copy);
    } else {
      parent->AddCommand(cli::Command::New(words[i - 1]));
    }
  }
}

void rebuildOzvCommandTree(cli::Command& docs_root, const cli::CommandPtr& plugin_root, PluginDescriptor& d) {
  docs_root.AddCommand(plugin_root);
  if (d.CommandMap.empty()) return;
  // Sorted as a copy, so the descriptor keeps its own order.
  std::vector<CommandMapEntry> entries = d.CommandMap;
  std::sort(entries.begin(), entries.end(), [](const CommandMapEntry& a, const CommandMapEntry& b) {
    // Descending order puts a path before its own prefix: "app get" comes before "app", and an
    // empty path comes last.
    return a.SourceCommandPath > b.SourceCommandPath;
  });
  for (const auto& entry : entries) {
    auto [source, parent] =
        findSubCommandByHierarchy(plugin_root.get(), hierarchyFromPath(entry.SourceCommandPath), matchOnCommandName);
    // An entry whose source command does not exist is skipped without an error.
    if (!source) continue;
    // Once the root itself is mapped, the original is hidden and its copy stands in for it. The
    // copy is taken after this and so starts hidden too, until mapCommand shows it.
    if (source == plugin_root.get()) plugin_root->hidden = true;
    std::shared_ptr<cli::Command> source_ptr = source->shared_from_this();
    mapCommand(docs_root, deepCopy(source_ptr), entry);
  }
}

}  // namespace

cli::CommandPtr newGenerateDocsCmd(std::shared_ptr<PluginDescriptor> d) {
  auto c = cli::Command::New("generate-docs", "Generate the command-line documentation for all subcommands");
  c->hidden = true;
  // The flag writes through a raw pointer to this string, and the capture in run keeps the string
  // alive as long as the command can run.
  auto docs_dir = std::make_shared<std::string>();
  c->Flags().StringVarP(docs_dir.get(), "docs-dir", "d", kDefaultDocsDir, "destination for docs output");
  c->run = [d, docs_dir](cli::Command& cmd, const cli::Args&) -> errors::Status {
    // An empty value given on the command line also falls back to the default.
    std::string dir = docs_dir->empty() ? kDefaultDocsDir : *docs_dir;
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (ec || !fs::is_directory(st)) {
      std::string msg = fmt::format(
          "error reading docs output directory {}, make sure directory exists or provide docs output directory "
          "as input value to '--docs-dir' flag",
          platform::gocompat::InQuotes(dir, '\''));
      // A path that exists but is no directory sets no error code, so its message ends without a
      // reason.
      if (ec) {
        // The system's text with a lower-case start, as Go prints errno values.
        std::string reason = ec.message();
        // The cast to unsigned char matters, since tolower is undefined for negative values other
        // than EOF.
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        msg += ": stat " + platform::gocompat::QuoteIfUnprintable(dir) + ": " + reason;
      }
      return errors::Fail(errors::New(msg));
    }
    auto docs_root = cli::Command::New("ozv", "The main OZV CLI");
    docs_root->disable_auto_gen_tag = true;
    cli::CommandPtr plugin_root = cmd.Root()->shared_from_this();
    rebuildOzvCommandTree(*docs_root, plugin_root, *d);
    docs_root->AddCommand(plugin_root);
    // The last callback puts links under the host's name: "app_get.md" becomes "ozv_app_get.md",
    // while "ozv_app.md" stays as it is.
    auto gen = cli::GenMarkdownTreeCustom(
        *docs_root, dir, [](const std::string&) { return std::string(); },
        [](const std::string& link) { return link.starts_with("ozv") ? link : "ozv_" + link; });
    if (!gen)
      return errors::Fail(errors::New(fmt::format("error generating docs {}", platform::gocompat::Quote(gen.error().Message()))));
    return {};
  };
  return c;
}

}  // namespace plugin

/*
 * Builds the help text of a command as one string. printHelp puts the sections together in a fixed
 * order; its usage lines and footer name the command through useLineEx and commandPathEx, which
 * switch to the invoked group and command once the invocation context carries a mapped source
 * path. Usage, aliases and footer each read the context from the environment anew, so no state is
 * kept between calls. hierarchyFromMappedCommandPath tells them where a command stands relative to
 * the mapped one.
 */
#include "plugin/help.h"

#include <fmt/format.h>

#include "component/style.h"
#include "platform/gocompat/strings.h"

namespace plugin {

using platform::gocompat::IsBlank;

namespace {
bool HasMappedPath(const std::optional<InvocationContext>& ctx) {
  return ctx && !ctx->sourceCommandPath.empty();
}
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}
}  // namespace

// Blanks inside a kept part survive, so the first part can carry the indent: {"  ozv", "",
// "[command]"} gives "  ozv [command]", without a double blank for the dropped part.
std::string buildInvocationString(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& p : parts)
    if (!IsBlank(p)) kept.push_back(p);
  return Join(kept, " ");
}

errors::Result<std::vector<std::string>> hierarchyFromMappedCommandPath(const std::string& mapped_path,
                                                                        cli::Command& cmd) {
  cli::Command* root = cmd.Root();
  // An empty path stands for the root. If the path names no command, mapped is null, and the climb
  // below then ends at the root with the error.
  cli::Command* mapped =
      mapped_path.empty() ? root : findSubCommandByHierarchy(root, hierarchyFromPath(mapped_path), matchOnCommandName).first;
  std::vector<std::string> names;
  // Climbs from cmd to the mapped command, putting names in front so that the list reads downward:
  // path "os" and the command "os get" give {"get"}. The list is empty when cmd is the mapped
  // command itself, a case the callers treat separately.
  for (cli::Command* c = &cmd; c != mapped; c = c->Parent()) {
    if (!c->HasParent())
      return errors::Fail(errors::New(fmt::format("fail to locate mapped command path '{}'", mapped_path)));
    names.insert(names.begin(), c->Name());
  }
  return names;
}

std::string useLineEx(cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (!HasMappedPath(ctx)) return cmd.UseLine();
  auto names = hierarchyFromMappedCommandPath(ctx->sourceCommandPath, cmd);
  // cmd does not lie below the mapped command, so there is no relative path to append.
  if (!names) return ctx->CLIInvocationString();
  if (!names->empty()) {
    // The last name gives way to the whole use line to keep its argument words: invoked as "run
    // kr", {"get"} with use "get NAME" becomes "run kr get NAME".
    if (cmd.use.starts_with(names->back())) names->back() = cmd.use;
    return ctx->CLIInvocationString() + " " + Join(*names, " ");
  }
  std::string name = cmd.Name();
  // Here cmd is the mapped command: the invocation replaces its name and the rest of the use line
  // stays, so "get NAME" becomes "run kr NAME".
  if (cmd.use.starts_with(name)) return ctx->CLIInvocationString() + cmd.use.substr(name.size());
  return ctx->CLIInvocationString();
}

std::string commandPathEx(cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (HasMappedPath(ctx)) return ctx->CLIInvocationString();
  return cmd.CommandPath();
}

std::string aliasesWithMappedName(cli::Command& cmd) {
  std::string shown;
  auto ctx = GetInvocationContext();
  // A display name on the command wins over the invocation; newRootCmd sets one on the plug-in's
  // root.
  if (auto it = cmd.annotations.find(cli::kCommandDisplayNameAnnotation); it != cmd.annotations.end()) {
    shown = it->second;
  } else if (HasMappedPath(ctx)) {
    auto names = hierarchyFromMappedCommandPath(ctx->sourceCommandPath, cmd);
    // An empty list marks the mapped command itself, which was called by its invoked name. After a
    // failed lookup the command's own name is shown.
    shown = names && names->empty() ? ctx->invokedCommand : cmd.Name();
  } else {
    shown = cmd.Name();
  }
  std::vector<std::string> all = {shown};
  all.insert(all.end(), cmd.aliases.begin(), cmd.aliases.end());
  return Join(all, ", ");
}

std::string formatUsageHelpSection(cli::Command& cmd) {
  auto ctx = GetInvocationContext();
  std::string out = component::Bold("Usage:") + "\n";
  bool wrote = false;
  if (cmd.Runnable()) {
    out += buildInvocationString({"  ozv", useLineEx(cmd, ctx)}) + "\n";
    wrote = true;
  }
  if (cmd.HasAvailableSubCommands()) {
    if (wrote) out += "\n";
    out += buildInvocationString({"  ozv", commandPathEx(cmd, ctx), "[command]"}) + "\n";
  }
  return out;
}

std::string formatHelpFooter(cli::Command& cmd) {
  if (!cmd.HasAvailableSubCommands()) return "";
  std::string path = commandPathEx(cmd, GetInvocationContext());
  // Opens the quote that the next line closes after --help, and adds "ozv " unless the path has it
  // already: "run kr" becomes "ozv run kr".
  std::string quoted = component::BeginsWith(path, "ozv ") ? "\"" + path : "\"ozv " + path;
  return "\nUse " + quoted + " [command] --help\" for more information about a command.\n";
}

std::string printHelp(cli::Command& cmd) {
  std::string out = formatUsageHelpSection(cmd);
  // The leading newline makes the empty line between sections, so a section has to end in a single
  // newline; hence the flag texts are trimmed before theirs is added.
  auto heading = [&](std::string_view h) { out += "\n" + component::Bold(h) + "\n"; };
  if (!cmd.aliases.empty()) {
    heading("Aliases:");
    out += "  " + aliasesWithMappedName(cmd) + "\n";
  }
  if (!cmd.example.empty()) {
    heading("Examples:");
    out += "  " + cmd.example + "\n";
  }
  if (cmd.HasAvailableSubCommands()) {
    heading("Available Commands:");
    for (const auto& sub : cmd.Commands())
      if (sub->IsAvailableCommand())
        out += "  " + component::Rpad(sub->Name(), sub->NamePadding()) + " " + sub->short_help + "\n";
  }
  if (cmd.HasAvailableLocalFlags()) {
    heading("Flags:");
    out += component::TrimRightSpace(cmd.LocalFlags().FlagUsages()) + "\n";
  }
  if (cmd.HasAvailableInheritedFlags()) {
    heading("Global Flags:");
    out += component::TrimRightSpace(cmd.InheritedFlags().FlagUsages()) + "\n";
  }
  if (cmd.HasHelpSubCommands()) {
    heading("Additional help topics:");
    for (const auto& sub : cmd.Commands())
      if (sub->IsAdditionalHelpTopicCommand())
        out += "  " + component::Rpad(sub->CommandPath(), sub->CommandPathPadding()) + " " + sub->short_help + "\n";
  }
  out += formatHelpFooter(cmd);
  return out;
}

}  // namespace plugin

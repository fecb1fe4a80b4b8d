/*
 * Builds a plug-in's command tree from its descriptor and runs it. NewPlugin fills in defaults,
 * validates, then creates the root with its runtime commands; callers add their own through
 * AddCommands and start a command line with Execute. The runtime commands share the descriptor by
 * shared_ptr and read it when they run, so later changes to it take effect. Before a run, Execute
 * walks the finished tree to spread the target annotation and to settle who reports errors.
 */
#include "plugin/plugin.h"

#include <fmt/format.h>

#include "platform/gojson/gojson.h"
#include "plugin/buildinfo.h"
#include "plugin/help.h"

namespace plugin {

namespace {

cli::CommandPtr newRootCmd(const std::shared_ptr<PluginDescriptor>& d) {
  auto root = cli::Command::New(d->Name, d->Description);
  root->aliases = d->Aliases;
  // Worked out once, here: a command map changed later does not alter the shown name.
  // aliasesWithMappedName reads this annotation first.
  root->annotations[cli::kCommandDisplayNameAnnotation] = getPluginInvokedAs(*d);
  root->disable_auto_gen_tag = true;
  root->completion_options.hidden_default_cmd = true;
  root->SetUsageFunc([](cli::Command& c) { return printHelp(c); });
  root->AddCommands({newDescribeCmd(d), newVersionCmd(d), newInfoCmd(d)});
  return root;
}

}  // namespace

std::string getPluginInvokedAs(const PluginDescriptor& d) {
  std::string invoked = d.Name;
  // There is no break, so a later entry overrides an earlier one. With {"os get" to "os images"}
  // and {"" to "kr"} the result is "kr"; the first entry maps a subcommand and is passed over.
  for (const auto& e : d.CommandMap)
    if (e.SourceCommandPath.empty()) invoked = e.DestinationCommandPath;
  return invoked;
}

errors::Result<std::unique_ptr<Plugin>> NewPlugin(std::shared_ptr<PluginDescriptor> d) {
  // Changes the caller's descriptor in place. It has to come first, since the post-install command
  // calls the hook without checking that one is set.
  ApplyDefaultConfig(*d);
  if (auto err = ValidatePlugin(*d)) return errors::Fail(errors::Errorf("invalid PluginDescriptor specified: {}", *err));
  auto p = std::make_unique<Plugin>();
  p->Cmd = newRootCmd(d);
  p->Cmd->AddCommand(newLintCmd());
  p->Cmd->AddCommand(newGenerateDocsCmd(d));
  p->Cmd->AddCommand(newPostInstallCmd(d));
  // Parsed for the host's sake; nothing reads it.
  p->Cmd->PersistentFlags().Int32VarP(nullptr, "verbose", "", 0,
                                      "Sets the log level between 0 to 9 for this command invocation.");
  return p;
}

void Plugin::AddCommands(const std::vector<cli::CommandPtr>& cmds) { Cmd->AddCommands(cmds); }

namespace {

// A failure of a command that prints no usage would otherwise be told twice in a row, by the
// framework's error line and by the caller's report of the returned error.
void leaveErrorsToTheCaller(cli::Command& cmd) {
  // The flag is decided per command and not inherited: a child that prints its usage keeps its
  // error line even below a silent parent.
  if (cmd.silence_usage) cmd.silence_errors = true;
  for (const auto& child : cmd.Commands()) leaveErrorsToTheCaller(*child);
}

}  // namespace

errors::Status Plugin::Execute(const std::vector<std::string>& args) {
  // Both walks wait until now because AddCommands may have extended the tree after NewPlugin.
  propagateTargetAnnotation(*Cmd);
  leaveErrorsToTheCaller(*Cmd);
  Cmd->SetArgs(args);
  return Cmd->Execute();
}

void propagateTargetAnnotation(cli::Command& root) {
  for (const auto& child : root.Commands()) {
    auto target = root.annotations.find("target");
    // A child is given its value before the recursion, so the value travels on to grandchildren. A
    // child with its own target keeps it and passes that one down instead.
    if (target != root.annotations.end() && !child->annotations.contains("target"))
      child->annotations["target"] = target->second;
    propagateTargetAnnotation(*child);
  }
}

cli::CommandPtr deepCopy(const cli::CommandPtr& cmd) {
  auto copy = cmd->ShallowCopy();
  for (const auto& child : cmd->Commands()) {
    // The child is copied before it is attached; attaching the source child would tie it to a new
    // parent.
    auto cc = deepCopy(child);
    copy->AddCommand(cc);
    // Makes the copied help command the copy's own, recognised by its exact use line.
    if (cc->use == "help [command]") copy->SetHelpCommand(cc);
  }
  return copy;
}

cli::CommandPtr newDescribeCmd(std::shared_ptr<PluginDescriptor> d) {
  auto c = cli::Command::New("describe", "Describes the plugin");
  c->hidden = true;
  c->run = [d](cli::Command& cmd, const cli::Args&) -> errors::Status {
    cmd.OutOrStdout() << d->Description << "\n";
    return {};
  };
  return c;
}

cli::CommandPtr newVersionCmd(std::shared_ptr<PluginDescriptor> d) {
  auto c = cli::Command::New("version", "Version the plugin");
  c->hidden = true;
  c->run = [d](cli::Command& cmd, const cli::Args&) -> errors::Status {
    cmd.OutOrStdout() << d->Version << "\n";
    return {};
  };
  return c;
}

cli::CommandPtr newInfoCmd(std::shared_ptr<PluginDescriptor> d) {
  auto c = cli::Command::New("info", "Plugin info");
  c->hidden = true;
  c->run = [d](cli::Command& cmd, const cli::Args&) -> errors::Status {
    // Entries are taken by reference, so what is filled in stays in the shared descriptor after
    // the command ends.
    for (auto& entry : d->CommandMap) {
      // An empty source path maps the root itself, so there is no subcommand to look up.
      if (entry.SourceCommandPath.empty()) continue;
      // Looked up at run time, when the commands added after NewPlugin are in the tree. A path
      // that leads nowhere leaves its entry as it is.
      auto found = cmd.Root()->Find(hierarchyFromPath(entry.SourceCommandPath));
      if (!found || !found->first) continue;
      // Values given in the descriptor take precedence; the command only fills gaps.
      if (entry.Aliases.empty()) entry.Aliases = found->first->aliases;
      if (entry.Description.empty()) entry.Description = found->first->short_help;
    }
    auto j = ToJSON(*d);
    // These two keys are not part of the descriptor and are added after it has been converted.
    j["pluginRuntimeVersion"] = buildinfo::RuntimeVersion;
    j["binaryArch"] = "amd64";
    auto text = platform::gojson::TryMarshal(j);
    if (!text) return errors::Fail(text.error());
    cmd.OutOrStdout() << *text << "\n";
    return {};
  };
  return c;
}

cli::CommandPtr newPostInstallCmd(std::shared_ptr<PluginDescriptor> d) {
  auto c = cli::Command::New("post-install", "Run post install configuration for a plugin");
  c->long_help = "Run post install configuration for a plugin";
  c->hidden = true;
  c->silence_usage = true;
  // The hook's status becomes the command's result. With silence_usage set, a failure prints
  // nothing here and reaches the caller through Execute.
  c->run = [d](cli::Command&, const cli::Args&) -> errors::Status { return d->PostInstallHook(); };
  return c;
}

}  // namespace plugin

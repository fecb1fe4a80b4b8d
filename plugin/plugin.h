#pragma once
// The plug-in: a root command made from the descriptor, with the hidden runtime commands that
// the host program uses to describe, document and set up the plug-in.

#include <memory>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "plugin/descriptor.h"

namespace plugin {

namespace cli = platform::cli;

class Plugin {
 public:
  cli::CommandPtr Cmd;

  /// Adds the commands as children of the root, in the order given.
  void AddCommands(const std::vector<cli::CommandPtr>& cmds);
  /// Propagates the "target" annotation, then runs the command line (without the program name).
  /// A command that prints no usage on failure prints no "Error:" line either: the caller's
  /// report of the returned error (the entry point's red line) is its one report.
  errors::Status Execute(const std::vector<std::string>& args);
};

/// Applies the defaults, validates the descriptor and builds the root command with its runtime
/// commands and the persistent option "verbose". The descriptor must outlive the plug-in.
errors::Result<std::unique_ptr<Plugin>> NewPlugin(std::shared_ptr<PluginDescriptor> descriptor);

/// The name the root is shown under: the destination of the last command-map entry mapping the
/// root itself, else the plug-in name.
std::string getPluginInvokedAs(const PluginDescriptor& d);

/// Copies the "target" annotation of a parent into every descendant that has none.
void propagateTargetAnnotation(cli::Command& root);

/// A copy of the command and, recursively, of its children; the source tree is unchanged.
cli::CommandPtr deepCopy(const cli::CommandPtr& cmd);

// The runtime commands, exposed for tests.
cli::CommandPtr newDescribeCmd(std::shared_ptr<PluginDescriptor> d);
cli::CommandPtr newVersionCmd(std::shared_ptr<PluginDescriptor> d);
cli::CommandPtr newInfoCmd(std::shared_ptr<PluginDescriptor> d);
cli::CommandPtr newGenerateDocsCmd(std::shared_ptr<PluginDescriptor> d);
cli::CommandPtr newPostInstallCmd(std::shared_ptr<PluginDescriptor> d);
cli::CommandPtr newLintCmd();

}  // namespace plugin

#pragma once
// The usage text of every command of the plug-in, as the host program would show it: usage lines
// that begin with "ozv" (or the group and command ozv was invoked with), bold headings, and a
// footer pointing at the subcommands' help.

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "plugin/invocation.h"

namespace plugin {

namespace cli = platform::cli;
namespace errors = platform::errors;

std::string printHelp(cli::Command& cmd);
std::string formatUsageHelpSection(cli::Command& cmd);
std::string formatHelpFooter(cli::Command& cmd);
std::string aliasesWithMappedName(cli::Command& cmd);
std::string useLineEx(cli::Command& cmd, const std::optional<InvocationContext>& ctx);
std::string commandPathEx(cli::Command& cmd, const std::optional<InvocationContext>& ctx);
/// The texts that are not blank, each unchanged, joined by one blank.
std::string buildInvocationString(const std::vector<std::string>& parts);
/// The names from the mapped command down to cmd (the mapped command excluded), or an error.
errors::Result<std::vector<std::string>> hierarchyFromMappedCommandPath(const std::string& mapped_path,
                                                                        cli::Command& cmd);

}  // namespace plugin

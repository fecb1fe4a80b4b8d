#pragma once
// The invocation context that the host program passes in the environment, and lookups of
// commands by their path words.

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace plugin {

struct InvocationContext {
  std::string invokedGroup;
  std::string invokedCommand;
  std::string sourceCommandPath;

  /// The group and the command, each left out when blank, joined by one blank.
  std::string CLIInvocationString() const;
  const std::string& MappedSourceCommandPath() const { return sourceCommandPath; }
  const std::string& InvokedCommandName() const { return invokedCommand; }
};

/// Reads OZV_CLI_INVOKED_GROUP, OZV_CLI_INVOKED_COMMAND and OZV_CLI_COMMAND_MAPPED_FROM; nothing
/// when the first two are both empty.
std::optional<InvocationContext> GetInvocationContext();

/// The words of a command path, split at runs of white space.
std::vector<std::string> hierarchyFromPath(const std::string& path);
/// Whether the command's name is the word exactly.
bool matchOnCommandName(platform::cli::Command& cmd, const std::string& word);

using CommandMatcher = bool (*)(platform::cli::Command&, const std::string&);
/// The command that the words name below start, and its parent (see the runtime's rules).
std::pair<platform::cli::Command*, platform::cli::Command*> findSubCommandByHierarchy(
    platform::cli::Command* start, const std::vector<std::string>& words, CommandMatcher matcher);

}  // namespace plugin

#pragma once
// The image baker's own command tree: the root `qkrctl` with its logging and cache options, and
// its command groups.

#include <functional>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/errors/errors.h"
#include "platform/slog/level.h"

namespace cmd {

/// The options of the root; its persistent options write into it.
struct root {
  std::string LogFormat;
  platform::slog::Level LogLevel;
  std::string levelStr;
  std::string LogFile;  ///< empty: standard output
  bool NoCache = false;

  /// The persistent pre-run: the logger, for a bake or with NoCache once the working directory is
  /// locked (StartLog), the cache folder, and with NoCache the emptied cache folder and
  /// build-engine cache.
  platform::errors::Status init(platform::cli::Command& cmd);
};

/// The makers of the root's children, in the order they are added.
std::vector<std::function<platform::cli::CommandPtr()>> Children();

/// The root command `qkrctl`.
platform::cli::CommandPtr New();

/// The root with the given children only (a caller that needs one command of the tree builds
/// only that one).
platform::cli::CommandPtr New(const std::vector<std::function<platform::cli::CommandPtr()>>& children);

/// The end of command, whether it succeeded or failed: "error writing the log to <destination>:
/// <why>" when its log is part of what it was asked for (every command but a bake) and it stopped
/// taking records.
platform::errors::Status LogKept(const platform::cli::Command& command);

}  // namespace cmd

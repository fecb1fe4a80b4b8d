#include "cmd/root.h"

#include <memory>

#include "cmd/bake/bake.h"
#include "cmd/bake/interrupt.h"
#include "cmd/config/config.h"
#include "cmd/environment.h"
#include "cmd/goss/goss.h"
#include "pkg/sdk/bake.h"
#include "platform/context/context.h"
#include "platform/slog/logger.h"

namespace cmd {

namespace errors = platform::errors;
using platform::cli::Command;
using platform::cli::CommandPtr;

errors::Status root::init(Command& command) {
  if (auto st = CheckLogFormat(LogFormat); !st) return st;
  if (command.Name() == "bake") bake::IgnoreLostReaders();
  auto level = ParseLogLevel(levelStr);
  if (!level) return errors::Fail(level.error());
  LogLevel = *level;
  // A bake, and whatever empties the cache, has the working directory to itself.
  if (auto st = StartLog({LogFormat, LogLevel, LogFile}, command.Name() == "bake" || NoCache); !st)
    return st;
  if (auto st = CreateCacheFolder(); !st) return st;
  if (NoCache) {
    if (auto st = ClearCacheFolder(); !st) return st;
    if (auto st = pkg::sdk::ClearBuildKitCache(platform::context::Context::Background()); !st)
      return errors::Fail(errors::Errorf("error clearing BuildKit cache: {}", st.error()));
  }
  return {};
}

std::vector<std::function<CommandPtr()>> Children() {
  return {bake::New, config::New, [] { return goss::New(); }};
}

errors::Status LogKept(const Command& command) {
  // The log of a configuration or server-test command is part of what it was asked for; a bake
  // goes on without a log that stopped taking records, and says so as it ends. A command that
  // failed before it made its log has none to lose.
  if (command.Name() == "bake" || !platform::slog::HasDefault()) return {};
  return LogWritten();
}

CommandPtr New() { return New(Children()); }

CommandPtr New(const std::vector<std::function<CommandPtr()>>& children) {
  auto options = std::make_shared<root>();
  auto cmd = Command::New("qkrctl", "QKr image baker");
  cmd->silence_usage = true;
  cmd->args = platform::cli::ArbitraryArgs();
  auto& flags = cmd->PersistentFlags();
  flags.StringVarP(&options->LogFormat, "log-format", "", "json", "Output format of the log entries: plain or json");
  flags.StringVarP(&options->levelStr, "log-level", "", "INFO", "Log level: DEBUG, INFO, WARN or ERROR");
  flags.StringVarP(&options->LogFile, "log-file", "", "", "Path to a file to write log output to (default: stdout)");
  flags.BoolVarP(&options->NoCache, "no-cache", "", false, "whether to ignore the cache or not");
  // The option record lives as long as the hook that writes it.
  cmd->persistent_pre_run = [options](Command& c, const platform::cli::Args&) { return options->init(c); };
  cmd->persistent_post_run = [](Command& c, const platform::cli::Args&) { return LogKept(c); };
  for (const auto& child : children) cmd->AddCommand(child());
  return cmd;
}

}  // namespace cmd

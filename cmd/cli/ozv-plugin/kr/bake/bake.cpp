#include "cmd/cli/ozv-plugin/kr/bake/bake.h"

#include "cmd/bake/bake.h"
#include "cmd/bake/interrupt.h"
#include "cmd/environment.h"
#include "cmd/root.h"

namespace cmd::cli::ozv_plugin::kr::bake {

namespace errors = platform::errors;
using platform::cli::Command;
using platform::cli::CommandPtr;

errors::Status initializeBakerEnvironment(Command& cmd) {
  auto& flags = cmd.Flags();
  auto format = flags.GetString("log-format");
  if (!format) return errors::Fail(format.error());
  auto level_text = flags.GetString("log-level");
  if (!level_text) return errors::Fail(level_text.error());
  auto no_cache = flags.GetBool("no-cache");
  if (!no_cache) return errors::Fail(no_cache.error());
  auto log_file = flags.GetString("log-file");
  if (!log_file) return errors::Fail(log_file.error());

  if (auto st = ::cmd::CheckLogFormat(*format); !st) return st;
  ::cmd::bake::IgnoreLostReaders();
  auto level = ::cmd::ParseLogLevel(*level_text);
  if (!level) return errors::Fail(level.error());
  // From here on the entry point's red line is the only report of a failure.
  if (*level <= platform::slog::LevelError) cmd.silence_errors = true;
  // Before anything in the working directory is touched: its cache is this bake's alone.
  if (auto st = ::cmd::StartLog({*format, *level, *log_file}, true); !st) return st;
  if (auto st = ::cmd::CreateCacheFolder(); !st) return st;
  if (*no_cache) return ::cmd::ClearCacheFolder();
  return {};
}

CommandPtr GetCommand() {
  // Only the bake command of the baker's tree: the plug-in offers no other, and every command
  // built here is paid for at each start.
  CommandPtr root = ::cmd::New({::cmd::bake::New});
  CommandPtr bake;
  for (const auto& child : root->Commands())
    if (child->Name() == "bake") {
      bake = child;
      break;
    }
  if (!bake) return nullptr;
  root->RemoveCommand(bake);
  // The same option objects: a value given on the command line lands where the baker reads it.
  for (const auto& flag : root->PersistentFlags().All())
    if (!bake->PersistentFlags().Lookup(flag->name)) (void)bake->PersistentFlags().AddFlag(flag);
  // The root owns the storage of its options; it lives as long as the command's set-up.
  bake->pre_run = [root, previous = bake->pre_run](Command& c, const platform::cli::Args& args) -> errors::Status {
    if (auto st = initializeBakerEnvironment(c); !st) return st;
    if (previous) return previous(c, args);
    return {};
  };
  return bake;
}

}  // namespace cmd::cli::ozv_plugin::kr::bake

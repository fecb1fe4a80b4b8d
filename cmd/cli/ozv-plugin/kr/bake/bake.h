#pragma once
// The plug-in's `bake` command: the image baker's own, taken out of the baker's command tree,
// with the baker root's logging and cache options and the plug-in's set-up of the logger and
// the cache folder in front of it.

#include "platform/cli/command.h"
#include "platform/errors/errors.h"

namespace cmd::cli::ozv_plugin::kr::bake {

/// The `bake` command ready to be added to the plug-in root, or null when the baker has none.
platform::cli::CommandPtr GetCommand();

/// The set-up before a bake: log format and level, the framework's error line silenced, the
/// structured logger on standard output or the log file (created with mode 0644), the working
/// directory locked for this bake ("another bake is using <folder>" while another holds it), the
/// cache folder, and with no-cache that folder emptied.
platform::errors::Status initializeBakerEnvironment(platform::cli::Command& cmd);

}  // namespace cmd::cli::ozv_plugin::kr::bake

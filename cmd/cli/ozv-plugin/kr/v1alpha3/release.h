#pragma once
// The release commands: `get` lists Kubernetes releases, `os get` the operating systems of one.

#include <vector>

#include "platform/cli/command.h"

namespace cmd::cli::ozv_plugin::kr::v1alpha3 {

/// The `get` command.
platform::cli::CommandPtr GetCmd();
/// The `os` command with its child `get`.
platform::cli::CommandPtr OSCmd();

}  // namespace cmd::cli::ozv_plugin::kr::v1alpha3

#pragma once
// The release commands: `get` lists Kubernetes releases, `os get` the operating systems of one.

#include <string>

#include "apis/run/v1alpha3/types.gen.h"
#include "platform/cli/command.h"

namespace cmd::cli::ozv_plugin::kr::v1alpha3 {

/// The `get` command.
platform::cli::CommandPtr GetCmd();
/// The `os` command with its child `get`.
platform::cli::CommandPtr OSCmd();

/// The key under which `os get` counts one operating system: "<name>-<version>-<arch>".
std::string OsInfoString(const apis::run::v1alpha3::OSInfo& os);

}  // namespace cmd::cli::ozv_plugin::kr::v1alpha3

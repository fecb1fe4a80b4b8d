#pragma once
// The plug-in's command tree: the runtime's root with its hidden commands, the log-file option,
// the release commands and the bake command, as every start of the plug-in builds it.

#include <memory>

#include "platform/errors/errors.h"
#include "plugin/descriptor.h"
#include "plugin/plugin.h"

namespace cmd::cli::ozv_plugin::kr {

/// The plug-in's descriptor: name, description, version, build, group and aliases.
std::shared_ptr<plugin::PluginDescriptor> Descriptor();

/// The plug-in built from the descriptor (which must outlive it), with its whole command tree;
/// the runtime's validation error when the descriptor is refused.
platform::errors::Result<std::unique_ptr<plugin::Plugin>> New(
    std::shared_ptr<plugin::PluginDescriptor> descriptor);

}  // namespace cmd::cli::ozv_plugin::kr

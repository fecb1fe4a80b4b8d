/*
 * Startup takes two steps: a plain descriptor is filled in, then handed to the runtime, whose root
 * command receives the option and subcommands.
 */
#include "cmd/cli/ozv-plugin/kr/root.h"

#include "cmd/cli/ozv-plugin/kr/bake/bake.h"
#include "cmd/cli/ozv-plugin/kr/v1alpha3/release.h"
#include "plugin/buildinfo.h"

namespace cmd::cli::ozv_plugin::kr {

// Each call makes a fresh descriptor, so changing one leaves those from other calls untouched.
std::shared_ptr<plugin::PluginDescriptor> Descriptor() {
  auto d = std::make_shared<plugin::PluginDescriptor>();
  d->Name = "darivarura-razurer";
  d->Description = "Kubernetes release operations";
  d->Version = plugin::buildinfo::Version;
  d->BuildSHA = plugin::buildinfo::SHA;
  d->Group = "Run";
  d->Aliases = {"kr", "darivarura-razurers"};
  return d;
}

platform::errors::Result<std::unique_ptr<plugin::Plugin>> New(
    std::shared_ptr<plugin::PluginDescriptor> descriptor) {
  auto p = plugin::NewPlugin(std::move(descriptor));
  // On failure `p` holds an error and no plug-in, so it must return before the dereferences below.
  if (!p) return p;
  (*p)->Cmd->PersistentFlags().StringVarP(nullptr, "log-file", "", "", "Log file path");
  (*p)->AddCommands({v1alpha3::GetCmd(), v1alpha3::OSCmd()});
  // The bake command, when the baker has one.
  if (auto bake = bake::GetCommand()) (*p)->AddCommands({bake});
  return p;
}

}  // namespace cmd::cli::ozv_plugin::kr

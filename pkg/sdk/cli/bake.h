#pragma once
// Bakes from a bake configuration file: reads it into a specification and runs the SDK's bake
// with options translated from this package's own.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sdk/bake.h"
#include "pkg/types/bake_specs.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace pkg::sdk::cli {

/// The options of a configuration bake; each is left out of the SDK's options while empty.
struct cliConfig {
  std::ostream* logWriter = nullptr;
  std::string artifactsDir;
  bool dryRun = false;
  std::string buildCARootExtra;
  /// The context the bake runs under; absent: the SDK's own.
  std::optional<platform::context::Context> ctx;
};

/// Changes the options of one configuration bake.
using Option = std::function<void(cliConfig&)>;

/// The directory under which the artefacts directory, named after the image, is made.
Option WithArtifactsDir(std::string dir);
/// Extra certificate roots (PEM) for the build steps; an empty bundle is not passed on.
Option WithBuildCARootExtra(std::string pem);

/// Runs the bake under ctx, for the bake command: cancelling it stops the bake after its
/// clean-ups.
Option withContext(platform::context::Context ctx);

/// Reads the configuration file at path and bakes it. With an artefacts directory, the bake's
/// artefacts go to that directory joined with the image name; without one, to the SDK's default.
/// Errors: "failed to parse config file <path>: <cause>", and those of the bake.
platform::errors::Result<std::unique_ptr<BakeResult>> BakeFromConfig(const std::string& path,
                                                                    const std::vector<Option>& options = {});

/// Bakes specs with the options translated by toSDKOpts.
platform::errors::Result<std::unique_ptr<BakeResult>> BakeFromSpecs(const pkg::types::AnyBakeSpecs* specs,
                                                                   const std::vector<Option>& options = {});

/// The SDK options of the set fields: log writer, artefacts directory, dry run, extra roots (and
/// the context).
std::vector<BakeOption> toSDKOpts(const std::vector<Option>& options);

}  // namespace pkg::sdk::cli

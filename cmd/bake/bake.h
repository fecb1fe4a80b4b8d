#pragma once
// The `bake` command: bakes the image a configuration file describes, then empties the working
// directory's cache folder unless told to keep it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sdk/cli/bake.h"
#include "platform/cli/command.h"
#include "platform/errors/errors.h"

namespace cmd::bake {

/// How the command bakes a configuration file (pkg::sdk::cli::BakeFromConfig).
using BakeFunc = std::function<platform::errors::Result<std::unique_ptr<pkg::sdk::BakeResult>>(
    const std::string&, const std::vector<pkg::sdk::cli::Option>&)>;

/// The options of one `bake` run.
struct BakeCommand {
  std::string ConfigFile;
  std::string OutputDir;
  bool KeepCache = false;
  BakeFunc bake;

  platform::errors::Status run();
  /// Empties the cache folder unless KeepCache.
  platform::errors::Status clearCache() const;
};

/// The extra certificate roots of the build observer: the file
/// "bin/runtime/observer/.mitmproxy/mitmproxy-ca-cert.pem" below ZRQ_OBSERVER_HOME, read whole;
/// nothing when the variable is unset or empty.
platform::errors::Result<std::optional<std::string>> resolveZRQObserverCACert();

/// The `bake` command.
platform::cli::CommandPtr New();
/// The `bake` command baking through bake instead of the SDK.
platform::cli::CommandPtr NewWith(BakeFunc bake);

}  // namespace cmd::bake

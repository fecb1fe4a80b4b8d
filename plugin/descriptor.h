#pragma once
// The plug-in's static descriptor, its defaults and its validation.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace plugin {

namespace errors = platform::errors;

using CmdGroup = std::string;
using PluginCompletionType = int;
/// An operation without arguments that may fail.
using Hook = std::function<errors::Status()>;

struct CommandMapEntry {
  std::string SourceCommandPath;       // srcPath: blank-separated names below the plug-in root
  std::string DestinationCommandPath;  // dstPath: blank-separated names below the host's root
  std::string Overrides;               // overrides
  std::string Description;             // description
  std::vector<std::string> Aliases;    // aliases, omitted when empty
};

struct PluginDescriptor {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string BuildSHA;
  std::string ReleaseType;
  std::string Digest;
  CmdGroup Group;
  std::string DocURL;
  bool Hidden = false;
  PluginCompletionType CompletionType = 0;
  std::vector<std::string> CompletionArgs;
  std::string CompletionCommand;
  std::vector<std::string> Aliases;
  Hook PostInstallHook;
  std::map<std::string, bool> DefaultFeatureFlags;
  std::vector<CommandMapEntry> CommandMap;
};

/// Fills defaults in place: a blank release type becomes "ga", a missing post-install hook one
/// that does nothing.
void ApplyDefaultConfig(PluginDescriptor& d);

/// All problems of the descriptor joined by "; ", or nothing. A plug-in named "builder" is not
/// validated.
std::optional<errors::Error> ValidatePlugin(const PluginDescriptor& d);

/// The descriptor's fields in their serialised order, leaving out the omitted-when-empty ones.
nlohmann::ordered_json ToJSON(const PluginDescriptor& d);

}  // namespace plugin

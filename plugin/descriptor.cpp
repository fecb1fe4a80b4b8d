/*
 * Fills in, checks and serialises a plug-in's descriptor. The three functions do not call each
 * other: ApplyDefaultConfig changes the descriptor, while ValidatePlugin and ToJSON only read it,
 * so a default release type shows in the JSON only if the defaults were applied first.
 */
#include "plugin/descriptor.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/semver/semver.h"

namespace plugin {

using platform::gocompat::IsBlank;
using platform::gocompat::Quote;

void ApplyDefaultConfig(PluginDescriptor& d) {
  if (IsBlank(d.ReleaseType)) d.ReleaseType = "ga";
  if (!d.PostInstallHook) d.PostInstallHook = []() -> errors::Status { return {}; };
}

std::optional<errors::Error> ValidatePlugin(const PluginDescriptor& d) {
  if (d.Name == "builder") return std::nullopt;
  std::vector<std::string> problems;
  if (d.Name.empty()) problems.push_back("plugin name cannot be empty");
  if (d.Version.empty()) problems.push_back(fmt::format("plugin {}: version cannot be empty", Quote(d.Name)));
  // "dev" is let through although it is no semantic version.
  if (!platform::semver::IsValid(d.Version) && d.Version != "dev")
    problems.push_back(
        fmt::format("plugin {}: version {} is not a valid semantic version", Quote(d.Name), Quote(d.Version)));
  if (d.Description.empty()) problems.push_back(fmt::format("plugin {}: description cannot be empty", Quote(d.Name)));
  if (d.Group.empty()) problems.push_back(fmt::format("plugin {}: group cannot be empty", Quote(d.Name)));
  if (problems.empty()) return std::nullopt;
  std::string msg;
  // The separator goes before every problem but the first: a and b give "a; b".
  for (size_t i = 0; i < problems.size(); ++i) msg += (i ? "; " : "") + problems[i];
  return errors::New(msg);
}

nlohmann::ordered_json ToJSON(const PluginDescriptor& d) {
  // An ordered_json keeps keys as inserted, so the order of the assignments below is the order of
  // the output; moving one changes the serialised text.
  nlohmann::ordered_json j;
  j["name"] = d.Name;
  j["description"] = d.Description;
  j["version"] = d.Version;
  j["buildSHA"] = d.BuildSHA;
  j["releaseType"] = d.ReleaseType;
  j["digest"] = d.Digest;
  j["group"] = d.Group;
  j["docURL"] = d.DocURL;
  if (d.Hidden) j["hidden"] = true;
  j["completionType"] = d.CompletionType;
  if (!d.CompletionArgs.empty()) j["completionArgs"] = d.CompletionArgs;
  if (!d.CompletionCommand.empty()) j["completionCmd"] = d.CompletionCommand;
  if (!d.Aliases.empty()) j["aliases"] = d.Aliases;
  if (!d.DefaultFeatureFlags.empty()) {
    nlohmann::ordered_json flags = nlohmann::ordered_json::object();
    // The map iterates by key, so flags come out sorted whatever order they were set in.
    for (const auto& [k, v] : d.DefaultFeatureFlags) flags[k] = v;
    j["defaultFeatureFlags"] = flags;
  }
  if (!d.CommandMap.empty()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : d.CommandMap) {
      nlohmann::ordered_json je;
      je["srcPath"] = e.SourceCommandPath;
      je["dstPath"] = e.DestinationCommandPath;
      // Written even when empty, unlike the aliases below.
      je["overrides"] = e.Overrides;
      je["description"] = e.Description;
      if (!e.Aliases.empty()) je["aliases"] = e.Aliases;
      entries.push_back(je);
    }
    j["commandMap"] = entries;
  }
  return j;
}

}  // namespace plugin

/*
 * Loads every known flag from the process environment into a fresh map, then answers lookups and
 * logging from that map alone. One table of names drives both the loading and the warning about
 * unknown variables. Lookup and logging accept a null snapshot.
 */
#include "pkg/types/feature_flags.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"

extern char** environ;

namespace pkg::types {

namespace slog = platform::slog;

namespace {

// A new flag constant needs an entry here and a larger array size, or its variable is reported as
// unknown.
constexpr std::array<std::string_view, 6> kKnownFlags = {
    FFAllowUnknownFields, FFResolveModePreferLocal,   FFLocalK8sImagePath,
    FFRootlessBuildkit,   FFUbuntuOfflinePackageRepo, FFRootlessDisk,
};

constexpr std::string_view kPrefix = "BAKER_FF_";

bool IsKnown(std::string_view name) {
  for (auto known : kKnownFlags)
    if (known == name) return true;
  return false;
}

}  // namespace

std::shared_ptr<FeatureFlags> NewFeatureFlags() {
  auto ff = std::make_shared<FeatureFlags>();
  auto& flags = ff->Flags.Mutable();
  for (auto name : kKnownFlags) {
    // getenv needs a terminated C string, which a string_view does not promise, hence the
    // temporary.
    const char* value = std::getenv(std::string(name).c_str());
    // Unset flags are stored too, as false, so the map holds every known name.
    flags[std::string(name)] =
        value != nullptr &&
        (platform::gocompat::EqualFold(value, "true") || std::string_view(value) == "1");
  }
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with(kPrefix) && !IsKnown(name))
      slog::Warn("unknown feature flag set \u2014 will be ignored", "flag", name, "hint",
                 "check BAKER_FF_* spelling against known flags");
  }
  return ff;
}

bool IsEnabled(const FeatureFlags* flags, const FeatureFlagID& flag) {
  if (flags == nullptr) return false;
  auto it = flags->Flags.Items().find(flag);
  return it != flags->Flags.Items().end() && it->second;
}

void LogAll(const FeatureFlags* flags) {
  if (flags == nullptr || flags->Flags.IsNull()) {
    slog::Info("feature flags: none active");
    return;
  }
  for (const auto& [name, on] : flags->Flags) slog::Info("feature flag", "flag", name, "enabled", on);
}

}  // namespace pkg::types

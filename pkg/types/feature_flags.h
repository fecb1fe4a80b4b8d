#pragma once
// Feature flags: switches of optional bake behaviour, read from BAKER_FF_* environment
// variables. A FeatureFlags is a snapshot taken when it is made; a missing snapshot reads as
// every flag off.

#include <map>
#include <memory>
#include <string>

#include "pkg/types/nullable.h"

namespace pkg::types {

/// A flag's name, which is also its environment variable.
using FeatureFlagID = std::string;

/// Decode the configuration file leniently: unknown fields warn instead of failing.
inline constexpr char FFAllowUnknownFields[] = "BAKER_FF_ALLOW_UNKNOWN_FIELDS";
/// Take the Kubernetes distribution image from the engine's store when it is there.
inline constexpr char FFResolveModePreferLocal[] = "BAKER_FF_RESOLVE_MODE_PREFERLOCAL";
/// Known, loaded, read by nothing.
inline constexpr char FFLocalK8sImagePath[] = "BAKER_FF_LOCAL_K8S_IMAGE_PATH";
/// Run the build engine in process and rootless.
inline constexpr char FFRootlessBuildkit[] = "BAKER_FF_ROOTLESS_BUILDKIT";
/// Give the Ubuntu image an offline package repository.
inline constexpr char FFUbuntuOfflinePackageRepo[] = "BAKER_FF_UBUNTU_OFFLINE_PACKAGE_REPO";
/// Assemble the disk inside the build graph instead of on loop devices.
inline constexpr char FFRootlessDisk[] = "BAKER_FF_ROOTLESS_DISK";

struct FeatureFlags {
  Nullable<std::map<FeatureFlagID, bool>> Flags;
};

/// Reads every known flag from the environment now: on for "true" in any case or exactly "1",
/// off otherwise or when unset. Each set BAKER_FF_* variable that names no known flag is
/// warned about on the default logger and ignored.
std::shared_ptr<FeatureFlags> NewFeatureFlags();

/// Whether flag is on; false for a missing snapshot, a missing map or an unknown flag.
bool IsEnabled(const FeatureFlags* flags, const FeatureFlagID& flag);

/// Logs every flag of the snapshot at INFO ("feature flag" with flag and enabled), or
/// "feature flags: none active" when there is no snapshot.
void LogAll(const FeatureFlags* flags);

}  // namespace pkg::types

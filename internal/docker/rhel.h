#pragma once
// The RHEL 9 flavour: a base image registered with the subscription service from inside the
// graph, the packages and system files of a node, and the generalisation stage that unregisters
// it and solves the whole graph. The subscription credentials come from RH_USERNAME and
// RH_PASSWORD and reach the build only as two secret files; no step's text holds them.

#include <memory>
#include <string>
#include <vector>

#include "internal/docker/baker.h"
#include "internal/docker/yum_repositories.h"
#include "platform/buildengine/session/session.h"

namespace internal::docker {

/// The RHEL baseline, in install order; "open-gandrel" occurs twice and is passed twice.
extern const std::vector<std::string> kRhelBaselinePackages;

/// The build secrets of the registration step, mounted at /run/secrets/<id> (root, 0400).
inline constexpr char kRhelUsernameSecret[] = "rh_username";
inline constexpr char kRhelPasswordSecret[] = "rh_password";

/// The install and removal lists of one bake: the baseline, then the custom packages.
MergedPackages RhelPackageLists(const pkg::types::PackageSpecs& custom);

/// The RHEL base layer: registration, repositories, packages, and the system files, units and
/// settings of a node. Package names reach dnf as arguments of their own.
platform::buildengine::llb::State GetRawRhelState(const std::string& os_image, const std::string& ca_bundle,
                                                  LinuxRepository& repos, const std::string& sysctls,
                                                  const pkg::types::PackageSpecs& custom);

class RhelBaker final : public LinuxBaker {
 public:
  LinuxBakerConfig Config;
  std::shared_ptr<RhelYumRepositories> RepoConfigurator;
  std::shared_ptr<const pkg::versiongate::VersionGates> VersionGates;  ///< kept, not consulted

  /// RHEL has no hardening steps: the state comes back unchanged.
  State ApplyCompliance(const State& state) override { return state; }
  /// Fails, before any graph exists, when RH_USERNAME or RH_PASSWORD is unset or empty.
  platform::errors::Result<State> GetRawState(const Context& ctx) override;
  /// The final solve gets the two credentials, read from the environment now, as build secrets.
  platform::errors::Status SysPrep(const Context& ctx, const State& state, const std::string& output_dir) override;

  /// The generalisation graph, built without solving anything.
  State sysPrepGraph(const State& state) const;
};

/// The secret store of the final solve: the two credentials by secret id.
std::shared_ptr<platform::buildengine::session::SecretStore> rhelSecretStore(const std::string& username,
                                                                             const std::string& password);

}  // namespace internal::docker

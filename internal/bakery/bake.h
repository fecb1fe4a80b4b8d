#pragma once
// The Linux bake: the Kubernetes layer, the add-on registry layer and the flavour's graph with
// the service, common, compliance and file steps, solved once by the flavour's generalisation
// step; then the bake's metadata files. BuildkitBaker::Bake runs it with the real stages; the
// stages are reachable through LinuxBakeStages so that the order of the steps and the clean-ups
// can be shown with stand-ins.

#include <functional>
#include <memory>
#include <string>

#include "internal/bakery/bakery.h"
#include "internal/buildkit/buildkit.h"
#include "internal/docker/baker.h"
#include "internal/docker/bundles.h"
#include "internal/docker/kubernetes.h"
#include "pkg/types/bake_specs.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::bakery {

/// A running build engine of the bake: the provider of its clients and how to stop it.
struct StartedEngine {
  buildkit::ClientProvider provider;
  std::function<platform::errors::Status()> close;
};

/// The stages the Linux bake calls; each defaults to the real one.
struct LinuxBakeStages {
  std::function<platform::errors::Result<StartedEngine>(const platform::context::Context&, const std::string&)>
      start_engine;
  std::function<platform::errors::Result<docker::KubernetesImage>(
      const platform::context::Context&, const std::string&, std::shared_ptr<const pkg::types::FeatureFlags>)>
      kubernetes_image;
  std::function<platform::errors::Result<docker::BriscoLayer>(
      const platform::context::Context&, const pkg::types::List<pkg::types::BriscoPackageLayerSpec>&,
      const std::string&, const platform::buildengine::llb::State&)>
      brisco_layer;
  std::function<platform::errors::Result<std::unique_ptr<docker::LinuxBaker>>(const platform::context::Context&,
                                                                              const docker::LinuxBakerInput&)>
      linux_baker;

  /// The real stages: the embedded engine, the distribution image's layer, the add-on layer and
  /// the flavour factory.
  static LinuxBakeStages Real();
};

/// The Linux bake of spec with the given stages (see BuildkitBaker::Bake).
platform::errors::Status BakeLinux(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& spec,
                                   const BakeOpts& opts, const LinuxBakeStages& stages);

/// The Kubernetes version of the specification's distribution image (see
/// docker::ResolveKubernetesVersion); never fails.
pkg::versiongate::KubernetesVersion ResolveKubernetesVersion(const platform::context::Context& ctx,
                                                             const pkg::types::AnyBakeSpecs& spec);

}  // namespace internal::bakery

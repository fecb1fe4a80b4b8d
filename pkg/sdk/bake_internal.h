#pragma once
// The options record of a bake, and the switches no public option sets: the context, the
// feature flags, the isolated working directory, debug logging and the stages a bake calls.
// For this package and its tests.

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "internal/bakery/bakery.h"
#include "internal/gates/gates.h"
#include "pkg/sdk/bake.h"
#include "pkg/types/feature_flags.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/context/context.h"

namespace pkg::sdk {

/// The host-facing stages of a bake; an empty one is the real one.
struct BakeStages {
  std::function<platform::errors::Status(const internal::gates::RootlessDecision&)> preflight;
  std::function<platform::errors::Status()> ensure_rootless;
  std::function<platform::errors::Status(const std::string&, const internal::gates::RootlessDecision&,
                                         const pkg::types::FeatureFlags*)>
      checks;
  std::function<pkg::versiongate::KubernetesVersion(const platform::context::Context&,
                                                    const pkg::types::AnyBakeSpecs&)>
      resolve_version;
  /// The disk and OVA stages, which run the operating system's bake.
  std::function<platform::errors::Status(const pkg::types::AnyBakeSpecs&, const internal::bakery::BakeOpts&)>
      ova;
};

struct bakeOpt {
  platform::context::Context ctx = platform::context::Context::Background();
  std::ostream* logWriter = &std::cerr;
  std::string artifactsDir = "./artifacts";
  bool dryRun = false;
  /// Absent: every flag read from the environment.
  std::shared_ptr<pkg::types::FeatureFlags> featureFlags;
  bool isolatedWorkdir = false;
  bool debugLogging = false;
  std::string buildCARootExtra;
  BakeStages stages;
};

/// Runs the bake under ctx: cancelling it (as the bake command does on an interrupt) stops the
/// build steps, and the bake returns after its clean-ups.
BakeOption withContext(platform::context::Context ctx);

/// The disk and OVA stages over the host's disk creation, under ctx.
platform::errors::Status RunOVAStage(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& specs,
                                     const internal::bakery::BakeOpts& opts);

/// A fresh directory "baker-bake-*" in the temporary directory, made the working directory with
/// its own "cache" folder and locked while the bake runs. Those of killed bakes (unlocked, this
/// user's) are removed first. The clean-up changes back and removes it with everything in it.
struct IsolatedWorkdir {
  std::string dir;
  std::function<void()> cleanup;
};
platform::errors::Result<IsolatedWorkdir> setupIsolatedWorkdir();

}  // namespace pkg::sdk

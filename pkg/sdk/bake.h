#pragma once
// The programming interface of one bake: from a bake specification to the image's artefacts.
//
//   auto result = pkg::sdk::Bake(specs.get(), {pkg::sdk::WithArtifactsDir("out")});
//   if (result) use((*result)->OVAPath);
//
// Bake validates the specification, decides whether the build engine runs rootless in this
// process (and prepares the process for it), checks the host, resolves the Kubernetes version of
// the distribution image and the version gates, and runs the disk and OVA stages, which run the
// operating system's bake. Everything a bake writes for the artefacts folder is staged beside it
// and appears there at once when the bake succeeds; a failed bake leaves none of it.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pkg/types/bake_specs.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace pkg::sdk {

/// What a bake produced.
struct BakeResult {
  /// The artefacts directory used for this bake.
  std::string ArtifactsDir;
  /// The artefacts directory joined with the image name plus ".ova".
  std::string OVAPath;
  /// The artefacts directory joined with "manifest.json".
  std::string MetadataPath;
  /// The artefacts directory joined with "generated-specs.yaml".
  std::string SpecsPath;
  /// From the start of the bake to the building of this result.
  std::chrono::nanoseconds Duration{0};
  /// The isolated working directory; empty when none was used.
  std::string WorkDir;
  /// The metadata files the bake meant to leave beside the image but could not write (failures
  /// it only warned about), sorted; empty when the set is complete.
  std::vector<std::string> MissingMetadata;
};

struct bakeOpt;
/// Changes the options of one bake.
using BakeOption = std::function<void(bakeOpt&)>;

/// Where the bake's debug log goes (standard error when not given).
BakeOption WithLogWriter(std::ostream& out);
/// The directory of the artefacts ("./artifacts" when not given).
BakeOption WithArtifactsDir(std::string dir);
/// Stop after validation and return the planned paths; nothing is created.
BakeOption WithDryRun(bool dry_run);
/// Extra certificate roots (PEM) trusted by the build steps, passed on unchanged.
BakeOption WithBuildCARootExtra(std::string pem);

/// Bakes specs; the options apply in order. "specs cannot be nil" when specs is null. The
/// working directory is locked for this process (pkg::cache::LockWorkFolder) before anything in
/// it is touched: "another bake is using <folder>" at once while another process holds it.
platform::errors::Result<std::unique_ptr<BakeResult>> Bake(const pkg::types::AnyBakeSpecs* specs,
                                                          const std::vector<BakeOption>& options = {});

/// The bake driver's validation of specs. "specs cannot be nil" when specs is null.
platform::errors::Status Validate(const pkg::types::AnyBakeSpecs* specs);

/// Clears the build engine's cache: the embedded engine's state directory when
/// BAKER_FF_ROOTLESS_BUILDKIT is on, else the daemon's. Errors: "sdk/clear_buildkit_cache: <cause>".
platform::errors::Status ClearBuildKitCache(const platform::context::Context& ctx);

}  // namespace pkg::sdk

#pragma once
// The add-on bundle layer: every add-on's bundle is fetched into the bake's cache folder, then one
// RUN step starts a container registry inside the step, pushes each bundle into it with tibsel
// and keeps the registry's storage tree as the step's output.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/types/nullable.h"
#include "pkg/types/records.h"
#include "platform/buildengine/llb/state.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// A bundle file in the cache folder and the function that removes it.
struct FetchedBundle {
  std::string path;
  std::function<void()> remove;
};

/// The registry storage tree of the add-ons and the clean-up of their bundle files. The clean-up
/// must run only after the graph that holds layer has been solved: the step reads the files then.
struct BriscoLayer {
  std::function<void()> cleanup;
  platform::buildengine::llb::State layer;
};

/// The registry configuration written into the step.
extern const std::string_view kRegistryConfig;
/// Starts the registry in the background and waits until it accepts connections on port 5000.
extern const std::string_view kRegistryStart;

/// Fetches every add-on's bundle and builds the step on os_image, with tibsel and the registry
/// program taken from the Kubernetes layer. A failed call leaves no bundle file behind.
platform::errors::Result<BriscoLayer> BuildBriscoPackageLayer(
    const platform::context::Context& ctx, const pkg::types::List<pkg::types::BriscoPackageLayerSpec>& addons,
    const std::string& os_image, const platform::buildengine::llb::State& k8s_layer);

/// The shell line that pushes one fetched bundle (file name in the bundle cache) into the
/// step's registry.
std::string BundleCopyCommand(std::string_view name, std::string_view file_name, std::string_view repo_path);

/// Downloads (http, https) or copies (anything else: a host path) a bundle into the cache and
/// checks its digest when one is given.
platform::errors::Result<FetchedBundle> resolveThickBundleSource(const platform::context::Context& ctx,
                                                                 std::string_view name, const std::string& source,
                                                                 std::string_view sha256);
/// GET of url into a new bundle file; only status 200 is accepted. 600 s for the whole request.
platform::errors::Result<FetchedBundle> downloadThickBundle(const platform::context::Context& ctx,
                                                            std::string_view name, const std::string& url);
/// Copies the host file at path into a new bundle file.
platform::errors::Result<FetchedBundle> copyThickBundle(std::string_view name, const std::string& path);
/// Streams the file through SHA-256 and compares the digest with expected, ignoring case.
platform::errors::Status verifyBundleSHA256(const std::string& path, std::string_view expected);

}  // namespace internal::docker

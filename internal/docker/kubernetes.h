#pragma once
// The Kubernetes layer of a node image, taken from the Kubernetes distribution image: the
// image without its top-level "metadata" directory, whose content is copied to "cache/metadata"
// in the working directory, and the configuration map that "kubernetes_config.json" there holds.
// Also which Kubernetes version the distribution image carries, asked of its registry before
// the bake proper.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/types/feature_flags.h"
#include "pkg/versiongate/versiongate.h"
#include "platform/buildengine/llb/state.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/oci/registry.h"

namespace internal::docker {

/// The index annotation that names the Kubernetes version of a distribution image.
inline constexpr char kKubernetesVersionAnnotation[] = "run.mirel.corvan.com/kubernetes-version";
/// How long the registry may take to answer the version lookup, all requests together.
inline constexpr std::chrono::seconds kVersionLookupTimeout{10};

/// The configuration map of the distribution image and its Kubernetes layer.
struct KubernetesImage {
  std::map<std::string, std::string> config;
  platform::buildengine::llb::State layer;
};

/// Builds the Kubernetes layer of image and reads "cache/metadata/kubernetes_config.json", a
/// JSON object of texts. Absent flags are read from the environment.
platform::errors::Result<KubernetesImage> BakeKubernetesImage(const platform::context::Context& ctx,
                                                              const std::string& image,
                                                              std::shared_ptr<const pkg::types::FeatureFlags> flags);

/// The configuration map of a "kubernetes_config.json" at path, a JSON object of texts. The file
/// comes from the distribution image: it is read as the other metadata files are, a regular file
/// within their size bound reached without a link as its last element, and decoded within their
/// bound of values.
platform::errors::Result<std::map<std::string, std::string>> ReadKubernetesConfig(const std::string& path);

/// The distribution image without /metadata, after copying that to "cache/metadata". With
/// BAKER_FF_RESOLVE_MODE_PREFERLOCAL on, an image the engine already holds is used as it is.
platform::errors::Result<platform::buildengine::llb::State> GetRawK8sState(
    const platform::context::Context& ctx, const std::string& image,
    std::shared_ptr<const pkg::types::FeatureFlags> flags);

/// Copies the top-level directory name of state to dest on the host (through the scratch names
/// "tmp-dir-<name>" and "tmp-local-state-<name>.tar" in the working directory, which never
/// outlive the call) and returns state without /name.
platform::errors::Result<platform::buildengine::llb::State> CopyFromKubernetesDistribution(
    const platform::context::Context& ctx, const std::string& name, const std::string& dest,
    const platform::buildengine::llb::State& state);

/// The Kubernetes version of the distribution image: its index annotation ("annotation"), else
/// what the reference and the metadata name give ("fallback"), else "" ("unknown"). Never fails.
pkg::versiongate::KubernetesVersion ResolveKubernetesVersion(const platform::context::Context& ctx,
                                                             const std::string& image, const std::string& name);

/// ResolveKubernetesVersion with the registry settings given.
pkg::versiongate::KubernetesVersion resolveKubernetesVersion(const platform::context::Context& ctx,
                                                             const platform::oci::ClientOptions& resolver,
                                                             const std::string& image, const std::string& name,
                                                             std::chrono::milliseconds timeout = kVersionLookupTimeout);

/// The version annotation of the index image resolves to, exactly as stored, when it is there
/// and parses as a version; every request of the lookup ends within timeout.
std::pair<std::string, bool> resolveFromAnnotation(const platform::context::Context& ctx,
                                                   const platform::oci::ClientOptions& resolver,
                                                   const std::string& image,
                                                   std::chrono::milliseconds timeout = kVersionLookupTimeout);

/// The user name and password the container-tool configuration holds for a registry host; an
/// identity token alone gives empty texts.
platform::errors::Result<std::pair<std::string, std::string>> credsFromKeychain(const std::string& host);

}  // namespace internal::docker

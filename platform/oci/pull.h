#pragma once
// Pulling an image for one platform into a content store, and resolving it again from the store
// alone (prefer-local resolution works without the registry).

#include "platform/errors/errors.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"
#include "platform/oci/registry.h"
#include "platform/oci/store.h"

namespace platform::oci {

struct PullOptions {
  Platform platform = DefaultPlatform();
  /// Use an image the store already holds completely without asking the registry.
  bool prefer_local = false;
};

/// Fetches the index, manifest, config and every layer that the store lacks, each verified,
/// and records the reference.
errors::Result<ResolvedImage> Pull(RegistryClient& client, const ContentStore& store,
                                   const Reference& ref, const PullOptions& options = {});

/// Stores img's index, manifest and config and every layer the store lacks (each verified), then
/// records what img.reference resolved to.
errors::Status StoreImage(RegistryClient& client, const ContentStore& store, const ResolvedImage& img);

/// The image recorded for ref, from the store only; ErrNotFound unless every blob is present.
errors::Result<ResolvedImage> ResolveLocal(const ContentStore& store, const Reference& ref,
                                           const Platform& platform = DefaultPlatform());

}  // namespace platform::oci

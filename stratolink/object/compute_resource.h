#pragma once
// Compute resources: a standalone host's resource, and a cluster, which is one.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class ComputeResource : public Common {
 public:
  using Common::Common;
};

/// A cluster: a compute resource (held by value, so copies are independent).
class ClusterComputeResource : public ComputeResource {
 public:
  using ComputeResource::ComputeResource;
};

std::shared_ptr<ComputeResource> NewComputeResource(ClientRef c, const oxtypes::ManagedObjectReference& ref);
std::shared_ptr<ClusterComputeResource> NewClusterComputeResource(ClientRef c,
                                                                  const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

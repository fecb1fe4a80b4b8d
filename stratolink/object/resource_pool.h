#pragma once
// Resource pools, and virtual applications, which are pools.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class ResourcePool : public Common {
 public:
  using Common::Common;
};

/// A virtual application: a resource pool that it refers to (shared with whoever else holds
/// it), whose operations it offers.
class VirtualApp : public Reference {
 public:
  explicit VirtualApp(std::shared_ptr<object::ResourcePool> pool) : ResourcePool(std::move(pool)) {}

  std::shared_ptr<object::ResourcePool> ResourcePool;

  oxtypes::ManagedObjectReference GetReference() const override { return ResourcePool->Reference(); }
};

std::shared_ptr<ResourcePool> NewResourcePool(ClientRef c, const oxtypes::ManagedObjectReference& ref);
/// A virtual application on a new resource pool made on the reference.
std::shared_ptr<VirtualApp> NewVirtualApp(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

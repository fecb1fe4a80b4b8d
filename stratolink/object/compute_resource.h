#pragma once
// Compute resources: a standalone host's resource, and a cluster, which is one. A compute
// resource lists its hosts and datastores and names its resource pool and environment browser;
// a cluster adds its configuration, taking hosts in and asking where to place a machine.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/ClusterConfigInfoEx.gen.h"
#include "stratolink/oxla25/types/records/ComputeResourceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/HostConnectSpec.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/PlacementResult.gen.h"
#include "stratolink/oxla25/types/records/PlacementSpec.gen.h"

namespace stratolink::object {

class Datastore;
class EnvironmentBrowser;
class HostSystem;
class ResourcePool;

class ComputeResource : public Common {
 public:
  using Common::Common;

  /// The resource's hosts in the order the property collector returns them, each with the
  /// inventory path of its name below this resource's path (its name alone without one). A host
  /// reference that names no HostSystem, a host the reply lacks, holds twice or without a name
  /// that is one path element, is an error.
  errors::Result<std::vector<std::shared_ptr<HostSystem>>> Hosts(const Context& ctx) const;
  /// The resource's datastores, in the property's order.
  errors::Result<std::vector<std::shared_ptr<Datastore>>> Datastores(const Context& ctx) const;
  /// The resource's environment browser; "<reference>: nil environmentBrowser" when it has none.
  errors::Result<std::shared_ptr<object::EnvironmentBrowser>> EnvironmentBrowser(
      const Context& ctx) const;
  /// The resource's root resource pool; "<reference>: nil resourcePool" when it has none.
  errors::Result<std::shared_ptr<object::ResourcePool>> ResourcePool(const Context& ctx) const;
  /// Starts changing the resource's configuration by the spec (any record of the family, sent
  /// with its type); modify false replaces the whole configuration.
  errors::Result<std::shared_ptr<Task>> Reconfigure(
      const Context& ctx, const ::platform::rtype::Iface<oxtypes::ComputeResourceConfigSpec>& spec,
      bool modify) const;
};

/// A cluster: a compute resource (held by value, so copies are independent).
class ClusterComputeResource : public ComputeResource {
 public:
  using ComputeResource::ComputeResource;

  /// The cluster's configuration (its "configurationEx").
  errors::Result<std::shared_ptr<oxtypes::ClusterConfigInfoEx>> Configuration(
      const Context& ctx) const;
  /// Starts adding the host to the cluster; the licence and the pool are sent only when given.
  errors::Result<std::shared_ptr<Task>> AddHost(
      const Context& ctx, const oxtypes::HostConnectSpec& spec, bool as_connected,
      const std::optional<std::string>& license = std::nullopt,
      const ::platform::rtype::Opt<oxtypes::ManagedObjectReference>& resource_pool = {}) const;
  /// Starts moving the hosts into the cluster, in the order given; no host, a null entry or one
  /// on an empty reference is an error before any call.
  errors::Result<std::shared_ptr<Task>> MoveInto(
      const Context& ctx, const std::vector<std::shared_ptr<HostSystem>>& hosts) const;
  /// Where the server would place the machine of the spec.
  errors::Result<std::shared_ptr<oxtypes::PlacementResult>> PlaceVm(
      const Context& ctx, const oxtypes::PlacementSpec& spec) const;
};

std::shared_ptr<ComputeResource> NewComputeResource(ClientRef c,
                                                    const oxtypes::ManagedObjectReference& ref);
std::shared_ptr<ClusterComputeResource> NewClusterComputeResource(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

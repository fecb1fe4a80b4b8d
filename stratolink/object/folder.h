#pragma once
// Folders of the inventory, and datastore clusters, which are folders of datastores.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/ClusterConfigSpecEx.gen.h"
#include "stratolink/oxla25/types/records/ComputeResourceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/DVSCreateSpec.gen.h"
#include "stratolink/oxla25/types/records/HostConnectSpec.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterResult.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"

namespace stratolink::object {

class ClusterComputeResource;
class Datacenter;
class HostSystem;
class ResourcePool;
class StoragePod;

class Folder : public Common {
 public:
  using Common::Common;

  /// A wrapper of each child, in the server's order; children of a type without wrapper are
  /// left out.
  errors::Result<std::vector<std::shared_ptr<object::Reference>>> Children(const Context& ctx) const;
  /// A new datacenter in the folder; no wrapper (and no error) when the reply names none.
  errors::Result<std::shared_ptr<Datacenter>> CreateDatacenter(const Context& ctx, std::string_view name) const;
  /// A new cluster in the folder (CreateClusterEx); no wrapper (and no error) when the reply
  /// names none.
  errors::Result<std::shared_ptr<ClusterComputeResource>> CreateCluster(const Context& ctx, std::string_view name,
                                                                        const oxtypes::ClusterConfigSpecEx& spec) const;
  errors::Result<std::shared_ptr<Folder>> CreateFolder(const Context& ctx, std::string_view name) const;
  /// A new datastore cluster in the folder.
  errors::Result<std::shared_ptr<StoragePod>> CreateStoragePod(const Context& ctx, std::string_view name) const;
  /// Starts adding a standalone host; the licence and the compute-resource spec (nil) are sent
  /// only when given.
  errors::Result<std::shared_ptr<Task>> AddStandaloneHost(
      const Context& ctx, const oxtypes::HostConnectSpec& spec, bool add_connected,
      const std::optional<std::string>& license = std::nullopt,
      const ::platform::rtype::Iface<oxtypes::ComputeResourceConfigSpec>& comp_res_spec = {}) const;
  /// Starts creating a virtual machine in the pool, on the host when one is given.
  errors::Result<std::shared_ptr<Task>> CreateVM(const Context& ctx, const oxtypes::VirtualMachineConfigSpec& config,
                                                 const ResourcePool& pool, const HostSystem* host = nullptr) const;
  /// Starts registering the machine of a configuration file (a datastore path); an empty name
  /// is not sent, nor an absent pool or host.
  errors::Result<std::shared_ptr<Task>> RegisterVM(const Context& ctx, std::string_view path, std::string_view name,
                                                   bool as_template, const ResourcePool* pool = nullptr,
                                                   const HostSystem* host = nullptr) const;
  /// Starts creating a distributed virtual switch in the folder.
  errors::Result<std::shared_ptr<Task>> CreateDVS(const Context& ctx, const oxtypes::DVSCreateSpec& spec) const;
  /// Starts moving the objects into the folder (MoveIntoFolder_Task).
  errors::Result<std::shared_ptr<Task>> MoveInto(
      const Context& ctx, const ::platform::rtype::List<oxtypes::ManagedObjectReference>& list) const;
  /// Where the server would place the machines of the spec across clusters.
  errors::Result<std::shared_ptr<oxtypes::PlaceVmsXClusterResult>> PlaceVmsXCluster(
      const Context& ctx, const oxtypes::PlaceVmsXClusterSpec& spec) const;
};

/// A datastore cluster: a folder that it refers to (shared by its copies), whose operations it
/// offers.
class StoragePod : public Holding<object::Folder> {
 public:
  using Holding<object::Folder>::Holding;

  /// The folder it is.
  const std::shared_ptr<object::Folder>& Folder() const { return inner_; }

  errors::Result<std::vector<std::shared_ptr<object::Reference>>> Children(const Context& ctx) const {
    return inner_->Children(ctx);
  }
  errors::Result<std::shared_ptr<Datacenter>> CreateDatacenter(const Context& ctx, std::string_view name) const {
    return inner_->CreateDatacenter(ctx, name);
  }
  errors::Result<std::shared_ptr<ClusterComputeResource>> CreateCluster(const Context& ctx, std::string_view name,
                                                                        const oxtypes::ClusterConfigSpecEx& spec) const {
    return inner_->CreateCluster(ctx, name, spec);
  }
  errors::Result<std::shared_ptr<object::Folder>> CreateFolder(const Context& ctx, std::string_view name) const {
    return inner_->CreateFolder(ctx, name);
  }
  errors::Result<std::shared_ptr<StoragePod>> CreateStoragePod(const Context& ctx, std::string_view name) const {
    return inner_->CreateStoragePod(ctx, name);
  }
  errors::Result<std::shared_ptr<Task>> AddStandaloneHost(
      const Context& ctx, const oxtypes::HostConnectSpec& spec, bool add_connected,
      const std::optional<std::string>& license = std::nullopt,
      const ::platform::rtype::Iface<oxtypes::ComputeResourceConfigSpec>& comp_res_spec = {}) const {
    return inner_->AddStandaloneHost(ctx, spec, add_connected, license, comp_res_spec);
  }
  errors::Result<std::shared_ptr<Task>> CreateVM(const Context& ctx, const oxtypes::VirtualMachineConfigSpec& config,
                                                 const ResourcePool& pool, const HostSystem* host = nullptr) const {
    return inner_->CreateVM(ctx, config, pool, host);
  }
  errors::Result<std::shared_ptr<Task>> RegisterVM(const Context& ctx, std::string_view path, std::string_view name,
                                                   bool as_template, const ResourcePool* pool = nullptr,
                                                   const HostSystem* host = nullptr) const {
    return inner_->RegisterVM(ctx, path, name, as_template, pool, host);
  }
  errors::Result<std::shared_ptr<Task>> CreateDVS(const Context& ctx, const oxtypes::DVSCreateSpec& spec) const {
    return inner_->CreateDVS(ctx, spec);
  }
  errors::Result<std::shared_ptr<Task>> MoveInto(
      const Context& ctx, const ::platform::rtype::List<oxtypes::ManagedObjectReference>& list) const {
    return inner_->MoveInto(ctx, list);
  }
  errors::Result<std::shared_ptr<oxtypes::PlaceVmsXClusterResult>> PlaceVmsXCluster(
      const Context& ctx, const oxtypes::PlaceVmsXClusterSpec& spec) const {
    return inner_->PlaceVmsXCluster(ctx, spec);
  }
};

std::shared_ptr<Folder> NewFolder(ClientRef c, const oxtypes::ManagedObjectReference& ref);
/// A datastore cluster on a new folder made on the reference.
std::shared_ptr<StoragePod> NewStoragePod(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

#pragma once
// Resource pools, and virtual applications (pelbos), which are pools. A pool finds its owner,
// creates child pools and pelbos, imports a pelbo through a disk-transfer lease, changes its
// resource settings and destroys itself or its children; a virtual application adds creating a
// child machine, its own configuration, power operations and cloning.

#include <memory>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/ImportSpec.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/PelboCloneSpec.gen.h"
#include "stratolink/oxla25/types/records/PelboConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/ResourceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"

namespace stratolink::nfc {
class Lease;
}  // namespace stratolink::nfc

namespace stratolink::object {

class Folder;
class HostSystem;
class VirtualApp;

class ResourcePool : public Common {
 public:
  using Common::Common;

  /// The wrapper of the compute resource (or cluster) that owns the pool, as NewReference makes
  /// it. An owner that is absent, or of a type without wrapper, is an error.
  errors::Result<std::shared_ptr<object::Reference>> Owner(const Context& ctx) const;
  /// A disk-transfer lease for importing the spec's pelbo or machine into the pool, in the folder
  /// and on the host that are given; the lease is on the pool's client.
  errors::Result<nfc::Lease> ImportPelbo(const Context& ctx,
                                         const ::platform::rtype::Iface<oxtypes::ImportSpec>& spec,
                                         const Folder* folder = nullptr,
                                         const HostSystem* host = nullptr) const;
  /// A new child pool (CreateResourcePool).
  errors::Result<std::shared_ptr<ResourcePool>> Create(
      const Context& ctx, std::string_view name, const oxtypes::ResourceConfigSpec& spec) const;
  /// A new child pelbo, its machines in the folder when one is given.
  errors::Result<std::shared_ptr<VirtualApp>> CreatePelbo(
      const Context& ctx, std::string_view name, const oxtypes::ResourceConfigSpec& res_spec,
      const oxtypes::PelboConfigSpec& config_spec, const Folder* vm_folder = nullptr) const;
  /// Renames the pool (an empty name keeps it) and changes its settings by the spec when one is
  /// given; a spec without entity is sent for this pool, and the caller's spec is left as it is.
  errors::Status UpdateConfig(
      const Context& ctx, std::string_view name,
      const ::platform::rtype::Opt<oxtypes::ResourceConfigSpec>& config = {}) const;
  /// Destroys the pool's child pools and pelbos, moving their machines into the pool.
  errors::Status DestroyChildren(const Context& ctx) const;
};

/// A virtual application: a resource pool that it refers to (shared by its copies), whose
/// operations it offers. Its own UpdateConfig changes the pelbo's configuration; the pool's is
/// ResourcePool()->UpdateConfig.
class VirtualApp : public Holding<object::ResourcePool> {
 public:
  using Holding<object::ResourcePool>::Holding;

  /// The pool it is.
  const std::shared_ptr<object::ResourcePool>& ResourcePool() const { return inner_; }

  /// Starts creating a machine in the pelbo, on the host when one is given.
  errors::Result<std::shared_ptr<Task>> CreateChildVM(
      const Context& ctx, const oxtypes::VirtualMachineConfigSpec& config,
      const HostSystem* host = nullptr) const;
  /// Changes the pelbo's configuration (UpdatePelboConfig).
  errors::Status UpdateConfig(const Context& ctx, const oxtypes::PelboConfigSpec& spec) const;
  errors::Result<std::shared_ptr<Task>> PowerOn(const Context& ctx) const;
  /// Starts powering the pelbo off; force is always sent, false too.
  errors::Result<std::shared_ptr<Task>> PowerOff(const Context& ctx, bool force) const;
  errors::Result<std::shared_ptr<Task>> Suspend(const Context& ctx) const;
  /// Starts cloning the pelbo under the name into the target (a pool or pelbo).
  errors::Result<std::shared_ptr<Task>> Clone(const Context& ctx, std::string_view name,
                                              const oxtypes::ManagedObjectReference& target,
                                              const oxtypes::PelboCloneSpec& spec) const;

  // The pool's operations, on the held pool.
  errors::Result<std::shared_ptr<object::Reference>> Owner(const Context& ctx) const {
    return inner_->Owner(ctx);
  }
  errors::Result<nfc::Lease> ImportPelbo(const Context& ctx,
                                         const ::platform::rtype::Iface<oxtypes::ImportSpec>& spec,
                                         const Folder* folder = nullptr,
                                         const HostSystem* host = nullptr) const;
  errors::Result<std::shared_ptr<object::ResourcePool>> Create(
      const Context& ctx, std::string_view name, const oxtypes::ResourceConfigSpec& spec) const {
    return inner_->Create(ctx, name, spec);
  }
  errors::Result<std::shared_ptr<VirtualApp>> CreatePelbo(
      const Context& ctx, std::string_view name, const oxtypes::ResourceConfigSpec& res_spec,
      const oxtypes::PelboConfigSpec& config_spec, const Folder* vm_folder = nullptr) const {
    return inner_->CreatePelbo(ctx, name, res_spec, config_spec, vm_folder);
  }
  errors::Status DestroyChildren(const Context& ctx) const { return inner_->DestroyChildren(ctx); }
};

std::shared_ptr<ResourcePool> NewResourcePool(ClientRef c,
                                              const oxtypes::ManagedObjectReference& ref);
/// A virtual application on a new resource pool made on the reference.
std::shared_ptr<VirtualApp> NewVirtualApp(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

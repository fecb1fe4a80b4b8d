/*
 * Makes the wrappers for managed objects, each from a client and a reference and each held by a
 * shared_ptr. A caller who knows the kind uses its own function; one who has only a reference goes
 * through NewReference, which has detail::NewEntity pick the function by the reference's type name
 * and raises when there is none. The file manager and the virtual disk manager take their
 * reference from the client's service content instead. Nothing is cached: two calls with the same
 * reference give two wrappers.
 */
#include <string_view>

#include "platform/rtype/raise.h"
#include "stratolink/object/object.h"
#include "stratolink/oxla25/client.h"

namespace stratolink::object {

// Every constructor makes the wrapper's Common as NewCommon does and checks nothing.
std::shared_ptr<ComputeResource> NewComputeResource(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  // c is this function's own copy and can be moved on without touching the caller's. The type
  // named in ref is not compared with the wrapper's, here or in the functions below, so a mismatch
  // passes unnoticed at this point.
  return std::make_shared<ComputeResource>(std::move(c), ref);
}
std::shared_ptr<ClusterComputeResource> NewClusterComputeResource(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<ClusterComputeResource>(std::move(c), ref);
}
std::shared_ptr<Datacenter> NewDatacenter(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<Datacenter>(std::move(c), ref);
}
std::shared_ptr<Datastore> NewDatastore(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<Datastore>(std::move(c), ref);
}
std::shared_ptr<HostDatastoreBrowser> NewHostDatastoreBrowser(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostDatastoreBrowser>(std::move(c), ref);
}
std::shared_ptr<DistributedVirtualPortgroup> NewDistributedVirtualPortgroup(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<DistributedVirtualPortgroup>(std::move(c), ref);
}
std::shared_ptr<DistributedVirtualSwitch> NewDistributedVirtualSwitch(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<DistributedVirtualSwitch>(std::move(c), ref);
}
std::shared_ptr<EnvironmentBrowser> NewEnvironmentBrowser(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<EnvironmentBrowser>(std::move(c), ref);
}
std::shared_ptr<Folder> NewFolder(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<Folder>(std::move(c), ref);
}
std::shared_ptr<HostSystem> NewHostSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostSystem>(std::move(c), ref);
}
std::shared_ptr<HostConfigManager> NewHostConfigManager(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostConfigManager>(std::move(c), ref);
}
std::shared_ptr<HostNetworkSystem> NewHostNetworkSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostNetworkSystem>(std::move(c), ref);
}
std::shared_ptr<HostAccountManager> NewHostAccountManager(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostAccountManager>(std::move(c), ref);
}
std::shared_ptr<HostDateTimeSystem> NewHostDateTimeSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostDateTimeSystem>(std::move(c), ref);
}
std::shared_ptr<HostFirewallSystem> NewHostFirewallSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostFirewallSystem>(std::move(c), ref);
}
std::shared_ptr<HostServiceSystem> NewHostServiceSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostServiceSystem>(std::move(c), ref);
}
std::shared_ptr<HostStorageSystem> NewHostStorageSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostStorageSystem>(std::move(c), ref);
}
std::shared_ptr<HostDatastoreSystem> NewHostDatastoreSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostDatastoreSystem>(std::move(c), ref);
}
std::shared_ptr<HostStovraInternalSystem> NewHostStovraInternalSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostStovraInternalSystem>(std::move(c), ref);
}
std::shared_ptr<HostStovraSystem> NewHostStovraSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<HostStovraSystem>(std::move(c), ref);
}
std::shared_ptr<Network> NewNetwork(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<Network>(std::move(c), ref);
}
std::shared_ptr<OpaqueNetwork> NewOpaqueNetwork(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<OpaqueNetwork>(std::move(c), ref);
}
std::shared_ptr<OptionManager> NewOptionManager(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<OptionManager>(std::move(c), ref);
}
std::shared_ptr<ResourcePool> NewResourcePool(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<ResourcePool>(std::move(c), ref);
}
std::shared_ptr<Task> NewTask(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<Task>(std::move(c), ref);
}
std::shared_ptr<VirtualMachine> NewVirtualMachine(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  return std::make_shared<VirtualMachine>(std::move(c), ref);
}
std::shared_ptr<StoragePod> NewStoragePod(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  // A StoragePod is built from a complete Folder rather than from client and reference. The
  // reference goes into that Folder unchanged, so its type still reads as the caller gave it.
  return std::make_shared<StoragePod>(Folder(std::move(c), ref));
}

std::shared_ptr<VirtualApp> NewVirtualApp(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  // Built from a ResourcePool in the way a StoragePod is built from a Folder.
  return std::make_shared<VirtualApp>(ResourcePool(std::move(c), ref));
}

std::shared_ptr<HostVirtualNicManager> NewHostVirtualNicManager(ClientRef c, const oxtypes::ManagedObjectReference& ref,
                                                                const oxtypes::ManagedObjectReference& host) {
  // ref is the manager's own reference and host the second one. Both have the same type, so the
  // compiler accepts them in the wrong order.
  return std::make_shared<HostVirtualNicManager>(std::move(c), ref, host);
}

std::shared_ptr<HostCertificateManager> NewHostCertificateManager(ClientRef c,
                                                                  const oxtypes::ManagedObjectReference& ref,
                                                                  const oxtypes::ManagedObjectReference& host) {
  // Takes its references in the same order as NewHostVirtualNicManager. Needing a second
  // reference, neither of the two fits the signature in NewEntity's table, and NewReference cannot
  // make them.
  return std::make_shared<HostCertificateManager>(std::move(c), ref, host);
}

namespace {

/// The reference of a manager that the client's service content may name; none without a client.
oxtypes::ManagedObjectReference Named(const ClientRef& c,
                                      ::platform::rtype::Opt<oxtypes::ManagedObjectReference> oxtypes::ServiceContent::*manager) {
  // The client is tested first because the second test reads through it. The pointer to member
  // lets one function serve each optional manager. A missing client and a manager the server did
  // not name give the same empty reference, so a caller cannot tell them apart.
  if (!c || !(c->ServiceContent.*manager)) return {};
  return *(c->ServiceContent.*manager);
}

}  // namespace

std::shared_ptr<FileManager> NewFileManager(ClientRef c) {
  // Has to be read before the next line, which moves c away.
  auto ref = Named(c, &oxtypes::ServiceContent::FileManager);
  // The wrapper is made even when the reference is empty, so a result that is not null does not
  // show that the server has a file manager.
  return std::make_shared<FileManager>(std::move(c), ref);
}

std::shared_ptr<VirtualDiskManager> NewVirtualDiskManager(ClientRef c) {
  // Looked up on its own: a server may name one of the two managers and leave out the other.
  auto ref = Named(c, &oxtypes::ServiceContent::VirtualDiskManager);
  return std::make_shared<VirtualDiskManager>(std::move(c), ref);
}

namespace detail {

// Looks only at ref.Type, not at the value, and answers an unknown type with null, leaving it to
// the caller whether that is an error. NewReference makes it one.
std::shared_ptr<Reference> NewEntity(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  using Make = std::shared_ptr<Reference> (*)(ClientRef, const oxtypes::ManagedObjectReference&);
  // The lambdas capture nothing and so convert to plain function pointers, which lets the table be
  // a compile-time constant. Each spells out its return type because the New functions return
  // pointers to different classes, while Make needs exactly shared_ptr<Reference>. A new kind
  // needs a row here before NewReference can make it.
  static constexpr struct {
    std::string_view type;
    Make make;
  } kEntities[] = {
      {"Folder", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewFolder(std::move(c), r); }},
      {"StoragePod", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewStoragePod(std::move(c), r); }},
      {"Datacenter", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewDatacenter(std::move(c), r); }},
      {"ComputeResource", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewComputeResource(std::move(c), r); }},
      {"ClusterComputeResource", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewClusterComputeResource(std::move(c), r); }},
      {"HostSystem", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewHostSystem(std::move(c), r); }},
      {"ResourcePool", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewResourcePool(std::move(c), r); }},
      {"VirtualApp", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewVirtualApp(std::move(c), r); }},
      {"VirtualMachine", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewVirtualMachine(std::move(c), r); }},
      {"Datastore", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewDatastore(std::move(c), r); }},
      {"Network", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewNetwork(std::move(c), r); }},
      {"OpaqueNetwork", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewOpaqueNetwork(std::move(c), r); }},
      {"DistributedVirtualPortgroup", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewDistributedVirtualPortgroup(std::move(c), r); }},
      {"DistributedVirtualSwitch", [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> { return NewDistributedVirtualSwitch(std::move(c), r); }},
      {"CorvanDistributedVirtualSwitch",
       [](ClientRef c, const oxtypes::ManagedObjectReference& r) -> std::shared_ptr<Reference> {
         // No New function above makes this kind, so it is built in place from a
         // DistributedVirtualSwitch. The temporary switch lives until the new object is complete.
         return std::make_shared<CorvanDistributedVirtualSwitch>(*NewDistributedVirtualSwitch(std::move(c), r));
       }},
  };
  // Whole names are compared, with case, so "ClusterComputeResource" does not stop at the row
  // "ComputeResource" and the order of the rows does not matter. c is moved only on a match, which
  // also returns, so it cannot be moved twice.
  for (const auto& e : kEntities)
    if (e.type == ref.Type) return e.make(std::move(c), ref);
  // Reached also by kinds that do have a function above but no row, such as "Task" or
  // "HostDatastoreBrowser".
  return nullptr;
}

}  // namespace detail

// For callers who hold a reference of a kind not known beforehand; they get the base type and have
// to convert it themselves for anything specific.
std::shared_ptr<Reference> NewReference(ClientRef c, const oxtypes::ManagedObjectReference& ref) {
  auto wrapper = detail::NewEntity(std::move(c), ref);
  // A reference of type "Task" raises "Unknown managed entity: Task"; an empty type leaves nothing
  // after the colon.
  if (!wrapper) ::platform::rtype::Raise("Unknown managed entity: " + ref.Type);
  return wrapper;
}

}  // namespace stratolink::object

#pragma once
// Typed wrappers of the platform API's managed objects: each names one server object and offers
// that object's remote methods as operations, carried by the API client it was made with.

#include <memory>

#include "stratolink/object/common.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/environment_browser.h"
#include "stratolink/object/file_manager.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_certificate_manager.h"
#include "stratolink/object/host_config_manager.h"
#include "stratolink/object/host_datastore_system.h"
#include "stratolink/object/host_network_system.h"
#include "stratolink/object/host_services.h"
#include "stratolink/object/host_storage_system.h"
#include "stratolink/object/host_stovra_system.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/host_virtual_nic_manager.h"
#include "stratolink/object/network.h"
#include "stratolink/object/option_manager.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/object/virtual_disk_manager.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

/// The wrapper of an inventory entity chosen by the reference's type name (exactly, letter case
/// included): Folder, StoragePod, Datacenter, ComputeResource, ClusterComputeResource,
/// HostSystem, ResourcePool, VirtualApp, VirtualMachine, Datastore, Network, OpaqueNetwork,
/// DistributedVirtualPortgroup, DistributedVirtualSwitch or CorvanDistributedVirtualSwitch, on
/// the reference as it is. Any other name is a programming error: the process ends with
/// "Unknown managed entity: <name>".
std::shared_ptr<Reference> NewReference(ClientRef c, const oxtypes::ManagedObjectReference& ref);

namespace detail {
/// NewReference's wrapper, or null for a type name outside its list.
std::shared_ptr<Reference> NewEntity(ClientRef c, const oxtypes::ManagedObjectReference& ref);
}  // namespace detail

}  // namespace stratolink::object

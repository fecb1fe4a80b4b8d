#pragma once
// Datacenters of the inventory, with their four folders.

#include <memory>

#include "stratolink/object/common.h"
#include "stratolink/object/folder.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/OptionValue.gen.h"

namespace stratolink::object {

/// The four folders of a datacenter, each with its inventory path.
struct DatacenterFolders {
  std::shared_ptr<Folder> VmFolder;
  std::shared_ptr<Folder> HostFolder;
  std::shared_ptr<Folder> DatastoreFolder;
  std::shared_ptr<Folder> NetworkFolder;
};

class Datacenter : public Common {
 public:
  using Common::Common;

  /// The datacenter's folders, their paths under the datacenter's own (or "/" and its name
  /// when it has none): /dc1/vm, /dc1/host, /dc1/datastore, /dc1/network.
  errors::Result<DatacenterFolders> Folders(const Context& ctx) const;

  /// Powers the machines on. On a management server one PowerOnMultiVM_Task, whose task is
  /// returned; on a host each machine in turn, each waited for (one already on is passed over),
  /// and no task. The options serve the management server only.
  errors::Result<std::shared_ptr<Task>> PowerOnVM(
      const Context& ctx, const ::platform::rtype::List<oxtypes::ManagedObjectReference>& vms,
      const ::platform::rtype::List<::platform::rtype::Iface<oxtypes::OptionValue>>& options = {}) const;
};

std::shared_ptr<Datacenter> NewDatacenter(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

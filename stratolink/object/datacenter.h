#pragma once
// Datacenters of the inventory, with their four folders.

#include <memory>

#include "stratolink/object/common.h"
#include "stratolink/object/folder.h"

namespace stratolink::object {

class Datacenter : public Common {
 public:
  using Common::Common;

  /// Powers the machines on. On a management server one PowerOnMultiVM_Task, whose task is
  /// returned; on a host each machine in turn, each waited for (one already on is passed over),
  /// and no task. The options serve the management server only.
  errors::Result<std::shared_ptr<Task>> PowerOnVM(
      const Context& ctx, const ::platform::rtype::List<oxtypes::ManagedObjectReference>& vms,
      const ::platform::rtype::List<::platform::rtype::Iface<oxtypes::OptionValue>>& options = {}) const;
};

std::shared_ptr<Datacenter> NewDatacenter(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

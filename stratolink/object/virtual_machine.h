#pragma once
// A virtual machine of the inventory.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class VirtualMachine : public Common {
 public:
  using Common::Common;

  /// Starts powering the machine on (PowerOnVM_Task, no host named).
  errors::Result<std::shared_ptr<Task>> PowerOn(const Context& ctx) const;
};

std::shared_ptr<VirtualMachine> NewVirtualMachine(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

#pragma once
// A host of the inventory.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class HostSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostSystem> NewHostSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

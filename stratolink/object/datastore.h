#pragma once
// A datastore of the inventory.

#include <memory>
#include <string>

#include "stratolink/object/common.h"

namespace stratolink::object {

class Datastore : public Common {
 public:
  using Common::Common;

  /// The inventory path of the datacenter the datastore is seen from; empty unless set.
  std::string DatacenterPath;
};

std::shared_ptr<Datastore> NewDatastore(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

#pragma once
// The datastore system of a host: the datastores it mounts.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class HostDatastoreSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostDatastoreSystem> NewHostDatastoreSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

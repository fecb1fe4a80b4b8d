#pragma once
// The storage system of a host: its disks, partitions and volumes.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class HostStorageSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostStorageSystem> NewHostStorageSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

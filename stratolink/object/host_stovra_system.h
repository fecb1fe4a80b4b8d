#pragma once
// The storage-cluster systems of a host: the cluster's own settings and its objects.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class HostStovraInternalSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostStovraInternalSystem> NewHostStovraInternalSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

class HostStovraSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostStovraSystem> NewHostStovraSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

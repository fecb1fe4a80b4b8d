#pragma once
// The network system of a host: its virtual switches, port groups and network settings.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class HostNetworkSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostNetworkSystem> NewHostNetworkSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

#pragma once
// The configuration manager of a host: the way to the host's sub-managers.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class HostConfigManager : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostConfigManager> NewHostConfigManager(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

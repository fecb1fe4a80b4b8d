#pragma once
// A virtual machine's or compute resource's environment browser: the configuration options and targets the hosts offer.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class EnvironmentBrowser : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<EnvironmentBrowser> NewEnvironmentBrowser(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

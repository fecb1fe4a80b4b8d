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

/// A manager that belongs to one host: its Common and that host's wrapper.
class HostManager : public Common {
 public:
  /// The manager on ref with a new HostSystem on host, both on the client.
  HostManager(ClientRef c, const oxtypes::ManagedObjectReference& ref, const oxtypes::ManagedObjectReference& host)
      : Common(c, ref), Host(NewHostSystem(c, host)) {}

  /// The host the manager belongs to.
  std::shared_ptr<HostSystem> Host;
};

}  // namespace stratolink::object

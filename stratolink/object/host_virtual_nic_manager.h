#pragma once
// The virtual NIC manager of a host: which virtual NICs serve which kinds of traffic.

#include <memory>

#include "stratolink/object/host_system.h"

namespace stratolink::object {

class HostVirtualNicManager : public HostManager {
 public:
  using HostManager::HostManager;
};

/// A manager on ref with a new HostSystem on host, both on the client.
std::shared_ptr<HostVirtualNicManager> NewHostVirtualNicManager(ClientRef c, const oxtypes::ManagedObjectReference& ref,
                                          const oxtypes::ManagedObjectReference& host);

}  // namespace stratolink::object

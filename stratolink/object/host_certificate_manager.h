#pragma once
// The certificate manager of a host: its certificate, signing requests and trusted authorities.

#include <memory>

#include "stratolink/object/host_system.h"

namespace stratolink::object {

class HostCertificateManager : public HostManager {
 public:
  using HostManager::HostManager;
};

/// A manager on ref with a new HostSystem on host, both on the client.
std::shared_ptr<HostCertificateManager> NewHostCertificateManager(ClientRef c, const oxtypes::ManagedObjectReference& ref,
                                           const oxtypes::ManagedObjectReference& host);

}  // namespace stratolink::object

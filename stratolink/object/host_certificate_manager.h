#pragma once
// The certificate manager of a host: its certificate, signing requests and trusted authorities.

#include <memory>

#include "stratolink/object/common.h"
#include "stratolink/object/host_system.h"

namespace stratolink::object {

class HostCertificateManager : public Common {
 public:
  HostCertificateManager(ClientRef c, const oxtypes::ManagedObjectReference& ref, std::shared_ptr<HostSystem> host)
      : Common(std::move(c), ref), Host(std::move(host)) {}

  /// The host the manager belongs to.
  std::shared_ptr<HostSystem> Host;
};

/// A manager on ref with a new HostSystem on host, both on the client.
std::shared_ptr<HostCertificateManager> NewHostCertificateManager(ClientRef c, const oxtypes::ManagedObjectReference& ref,
                                       const oxtypes::ManagedObjectReference& host);

}  // namespace stratolink::object

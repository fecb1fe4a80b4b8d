#pragma once
// The virtual NIC manager of a host: which virtual NICs serve which kinds of traffic. The
// storage-cluster kind ("stovra") is chosen through the host's storage-cluster system instead.

#include <memory>
#include <string_view>

#include "stratolink/object/host_system.h"
#include "stratolink/oxla25/types/records/HostVirtualNicManagerInfo.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class HostVirtualNicManager : public HostManager {
 public:
  using HostManager::HostManager;

  /// The manager's "info": per NIC type its candidate and selected virtual NICs.
  errors::Result<oxtypes::HostVirtualNicManagerInfo> Info(const Context& ctx) const;
  /// Selects the virtual NIC named device (not its key) for the NIC type. For "stovra" (exactly)
  /// the device is appended to the storage-cluster port list and the update waited for;
  /// ErrUnsupportedFeature on a host without that system.
  errors::Status SelectVnic(const Context& ctx, std::string_view nic_type,
                            std::string_view device) const;
  /// Removes that selection; for "stovra" every port entry of the device is dropped.
  errors::Status DeselectVnic(const Context& ctx, std::string_view nic_type,
                              std::string_view device) const;

 private:
  errors::Status stovraVnic(const Context& ctx, std::string_view device, bool enable) const;
};

/// A manager on ref with a new HostSystem on host, both on the client.
std::shared_ptr<HostVirtualNicManager> NewHostVirtualNicManager(
    ClientRef c, const oxtypes::ManagedObjectReference& ref,
    const oxtypes::ManagedObjectReference& host);

}  // namespace stratolink::object

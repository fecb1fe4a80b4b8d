#pragma once
// A host of the inventory: its configuration manager, the resource pool of its compute resource,
// its management addresses, its connection and maintenance mode, and its pod-VM properties.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/HostConnectSpec.gen.h"
#include "stratolink/oxla25/types/records/HostMaintenanceSpec.gen.h"
#include "stratolink/oxla25/types/records/HostRuntimeInfoPodVMInfo.gen.h"
#include "stratolink/oxla25/types/records/HostSystemReconnectSpec.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class HostConfigManager;
class ResourcePool;

class HostSystem : public Common {
 public:
  using Common::Common;

  /// The host's configuration manager, on the host's own reference; no remote call.
  std::shared_ptr<HostConfigManager> ConfigManager() const;
  /// The root resource pool of the compute resource (or cluster) the host belongs to. A parent of
  /// another type gives "unknown host parent type: <type>".
  errors::Result<std::shared_ptr<object::ResourcePool>> ResourcePool(const Context& ctx) const;
  /// The addresses of the virtual NICs selected for management, in the server's order; none
  /// (and no error) when the host reports no virtual-NIC configuration.
  errors::Result<std::vector<std::string>> ManagementIPs(const Context& ctx) const;

  /// Starts disconnecting the host.
  errors::Result<std::shared_ptr<Task>> Disconnect(const Context& ctx) const;
  /// Starts reconnecting the host with the specs that are given.
  errors::Result<std::shared_ptr<Task>> Reconnect(
      const Context& ctx, const ::platform::rtype::Opt<oxtypes::HostConnectSpec>& cnx_spec = {},
      const ::platform::rtype::Opt<oxtypes::HostSystemReconnectSpec>& reconnect_spec = {}) const;
  /// Starts moving the host into maintenance mode; evacuate is always sent, false too.
  errors::Result<std::shared_ptr<Task>> EnterMaintenanceMode(
      const Context& ctx, std::int32_t timeout, bool evacuate,
      const ::platform::rtype::Opt<oxtypes::HostMaintenanceSpec>& spec = {}) const;
  errors::Result<std::shared_ptr<Task>> ExitMaintenanceMode(const Context& ctx,
                                                            std::int32_t timeout) const;
  /// Sends one pod-VM property of the host's runtime: "podVMInfo" (the whole value),
  /// "podVMOverheadInfo" or "hasPageSharingPodVM" (its parts). Any other path gives
  /// "unsupported propertyPath: <path>" without a call.
  errors::Status UpdatePodVMProperty(const Context& ctx, std::string_view property_path,
                                     const oxtypes::HostRuntimeInfoPodVMInfo& value) const;
};

std::shared_ptr<HostSystem> NewHostSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// A manager that belongs to one host: its Common and that host's wrapper.
class HostManager : public Common {
 public:
  /// The manager on ref with a new HostSystem on host, both on the client.
  HostManager(ClientRef c, const oxtypes::ManagedObjectReference& ref,
              const oxtypes::ManagedObjectReference& host)
      : Common(c, ref), Host(NewHostSystem(c, host)) {}

  /// The host the manager belongs to; never null.
  const std::shared_ptr<HostSystem> Host;
};

}  // namespace stratolink::object

#pragma once
// The networks a virtual Ethernet card connects to (plain networks, opaque networks, port groups
// of distributed switches) and the distributed switches themselves. Each gives the backing that
// connects a card to it; a switch refuses.

#include <memory>
#include <string>

#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/CorvanDvsLacpGroupSpec.gen.h"
#include "stratolink/oxla25/types/records/DVPortConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/DVPortgroupConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/DVSConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/DistributedVirtualPort.gen.h"
#include "stratolink/oxla25/types/records/DistributedVirtualSwitchPortCriteria.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/OpaqueNetworkSummary.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceBackingInfo.gen.h"

namespace stratolink::object {

using BackingInfoSlot = ::platform::rtype::Iface<oxtypes::VirtualDeviceBackingInfo>;

/// What every network wrapper offers.
class NetworkReference {
 public:
  virtual ~NetworkReference() = default;
  virtual oxtypes::ManagedObjectReference GetReference() const = 0;
  /// The wrapper's inventory path as it is; no remote call.
  virtual std::string GetInventoryPath() const = 0;
  /// The backing of a virtual Ethernet card that connects to the network.
  virtual errors::Result<BackingInfoSlot> EthernetCardBackingInfo(const Context& ctx) const = 0;
};

/// A wrapper of NetworkReference's kind: Common's state and its operations.
class NetworkCommon : public Common, public NetworkReference {
 public:
  using Common::Common;
  oxtypes::ManagedObjectReference GetReference() const override { return r_; }
  std::string GetInventoryPath() const override { return InventoryPath; }
};

class Network : public NetworkCommon {
 public:
  using NetworkCommon::NetworkCommon;
  /// A card backing named after the network's name on the server.
  errors::Result<BackingInfoSlot> EthernetCardBackingInfo(const Context& ctx) const override;
};

class OpaqueNetwork : public NetworkCommon {
 public:
  using NetworkCommon::NetworkCommon;
  /// The network's summary; one of another type than an opaque network's is an error.
  errors::Result<std::shared_ptr<oxtypes::OpaqueNetworkSummary>> Summary(const Context& ctx) const;
  /// A card backing with the summary's network id and type.
  errors::Result<BackingInfoSlot> EthernetCardBackingInfo(const Context& ctx) const override;
};

class DistributedVirtualPortgroup : public NetworkCommon {
 public:
  using NetworkCommon::NetworkCommon;
  /// A card backing on a port of the port group, by its key and its switch's UUID.
  errors::Result<BackingInfoSlot> EthernetCardBackingInfo(const Context& ctx) const override;
  errors::Result<std::shared_ptr<Task>> Reconfigure(const Context& ctx, const oxtypes::DVPortgroupConfigSpec& spec) const;
};

class DistributedVirtualSwitch : public NetworkCommon {
 public:
  using NetworkCommon::NetworkCommon;
  /// Always an error, without a remote call: a switch backs no card.
  errors::Result<BackingInfoSlot> EthernetCardBackingInfo(const Context& ctx) const override;
  errors::Result<std::shared_ptr<Task>> Reconfigure(const Context& ctx,
                                                    const ::platform::rtype::Iface<oxtypes::DVSConfigSpec>& spec) const;
  errors::Result<std::shared_ptr<Task>> AddPortgroup(
      const Context& ctx, const ::platform::rtype::List<oxtypes::DVPortgroupConfigSpec>& specs) const;
  /// The switch's ports that match the criteria (all without), in the server's order.
  errors::Result<::platform::rtype::List<oxtypes::DistributedVirtualPort>> FetchDVPorts(
      const Context& ctx, const ::platform::rtype::Opt<oxtypes::DistributedVirtualSwitchPortCriteria>& criteria = {}) const;
  errors::Result<std::shared_ptr<Task>> ReconfigureDVPort(
      const Context& ctx, const ::platform::rtype::List<oxtypes::DVPortConfigSpec>& specs) const;
  /// Reconfigures the link-aggregation groups (UpdateDVSLacpGroupConfig_Task).
  errors::Result<std::shared_ptr<Task>> ReconfigureLACP(
      const Context& ctx, const ::platform::rtype::List<oxtypes::CorvanDvsLacpGroupSpec>& specs) const;
};

/// A distributed switch of the platform's own kind: a switch (held by value).
class CorvanDistributedVirtualSwitch : public DistributedVirtualSwitch {
 public:
  using DistributedVirtualSwitch::DistributedVirtualSwitch;
  explicit CorvanDistributedVirtualSwitch(DistributedVirtualSwitch dvs) : DistributedVirtualSwitch(std::move(dvs)) {}
};

std::shared_ptr<Network> NewNetwork(ClientRef c, const oxtypes::ManagedObjectReference& ref);
std::shared_ptr<OpaqueNetwork> NewOpaqueNetwork(ClientRef c, const oxtypes::ManagedObjectReference& ref);
std::shared_ptr<DistributedVirtualPortgroup> NewDistributedVirtualPortgroup(ClientRef c,
                                                                            const oxtypes::ManagedObjectReference& ref);
std::shared_ptr<DistributedVirtualSwitch> NewDistributedVirtualSwitch(ClientRef c,
                                                                      const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

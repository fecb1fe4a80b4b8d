#pragma once
// The network system of a host: its virtual switches, port groups and network settings. Every
// operation is one remote call; the host checks the arguments, and its faults come back as
// the errors.

#include <memory>
#include <string>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/HostDnsConfig.gen.h"
#include "stratolink/oxla25/types/records/HostIpRouteConfig.gen.h"
#include "stratolink/oxla25/types/records/HostIpRouteTableConfig.gen.h"
#include "stratolink/oxla25/types/records/HostNetworkConfig.gen.h"
#include "stratolink/oxla25/types/records/HostNetworkConfigResult.gen.h"
#include "stratolink/oxla25/types/records/HostPortGroupSpec.gen.h"
#include "stratolink/oxla25/types/records/HostVirtualNicSpec.gen.h"
#include "stratolink/oxla25/types/records/HostVirtualSwitchSpec.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/PhysicalNicHintInfo.gen.h"
#include "stratolink/oxla25/types/records/PhysicalNicLinkInfo.gen.h"

namespace stratolink::object {

class HostNetworkSystem : public Common {
 public:
  using Common::Common;

  errors::Status AddPortGroup(const Context& ctx, const oxtypes::HostPortGroupSpec& portgrp) const;
  /// The device name of the new NIC.
  errors::Result<std::string> AddServiceConsoleVirtualNic(
      const Context& ctx, std::string_view portgroup, const oxtypes::HostVirtualNicSpec& nic) const;
  /// The device name of the new NIC.
  errors::Result<std::string> AddVirtualNic(const Context& ctx, std::string_view portgroup,
                                            const oxtypes::HostVirtualNicSpec& nic) const;
  /// An absent spec is not sent.
  errors::Status AddVirtualSwitch(
      const Context& ctx, std::string_view name,
      const ::platform::rtype::Opt<oxtypes::HostVirtualSwitchSpec>& spec) const;
  /// The hints for the physical NICs named (no names: no device is sent).
  errors::Result<::platform::rtype::List<oxtypes::PhysicalNicHintInfo>> QueryNetworkHint(
      const Context& ctx, const ::platform::rtype::List<std::string>& device) const;
  errors::Status RefreshNetworkSystem(const Context& ctx) const;
  errors::Status RemovePortGroup(const Context& ctx, std::string_view name) const;
  errors::Status RemoveServiceConsoleVirtualNic(const Context& ctx, std::string_view device) const;
  errors::Status RemoveVirtualNic(const Context& ctx, std::string_view device) const;
  errors::Status RemoveVirtualSwitch(const Context& ctx, std::string_view name) const;
  errors::Status RestartServiceConsoleVirtualNic(const Context& ctx, std::string_view device) const;
  /// The configs below go with their own type's name, a derived one's too.
  errors::Status UpdateConsoleIpRouteConfig(
      const Context& ctx, const ::platform::rtype::Iface<oxtypes::HostIpRouteConfig>& config) const;
  errors::Status UpdateDnsConfig(
      const Context& ctx, const ::platform::rtype::Iface<oxtypes::HostDnsConfig>& config) const;
  errors::Status UpdateIpRouteConfig(
      const Context& ctx, const ::platform::rtype::Iface<oxtypes::HostIpRouteConfig>& config) const;
  errors::Status UpdateIpRouteTableConfig(const Context& ctx,
                                          const oxtypes::HostIpRouteTableConfig& config) const;
  /// Applies a whole network configuration ("modify" or "replace", not checked here).
  errors::Result<oxtypes::HostNetworkConfigResult> UpdateNetworkConfig(
      const Context& ctx, const oxtypes::HostNetworkConfig& config,
      std::string_view change_mode) const;
  /// An absent speed is not sent.
  errors::Status UpdatePhysicalNicLinkSpeed(
      const Context& ctx, std::string_view device,
      const ::platform::rtype::Opt<oxtypes::PhysicalNicLinkInfo>& speed) const;
  errors::Status UpdatePortGroup(const Context& ctx, std::string_view name,
                                 const oxtypes::HostPortGroupSpec& portgrp) const;
  errors::Status UpdateServiceConsoleVirtualNic(const Context& ctx, std::string_view device,
                                                const oxtypes::HostVirtualNicSpec& nic) const;
  errors::Status UpdateVirtualNic(const Context& ctx, std::string_view device,
                                  const oxtypes::HostVirtualNicSpec& nic) const;
  errors::Status UpdateVirtualSwitch(const Context& ctx, std::string_view name,
                                     const oxtypes::HostVirtualSwitchSpec& spec) const;
};

std::shared_ptr<HostNetworkSystem> NewHostNetworkSystem(ClientRef c,
                                                        const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

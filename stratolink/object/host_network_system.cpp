/*
 * Turns calls on a host's network object into remote requests. A method fills a request record
 * with the inherited reference r_ and its own arguments, then hands it, with the caller's context
 * and the inherited client *c_, to the function of the same name in methods. The outcome passes
 * through one of two helpers: StatusOf where success or an error is enough, Value where the reply
 * carries data. Nothing is checked, cached or retried at this level, so calling twice asks the
 * host twice, and putting dependent changes in the right order is up to the caller.
 */
#include "stratolink/object/host_network_system.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/AddPortGroup.gen.h"
#include "stratolink/oxla25/types/records/AddPortGroupResponse.gen.h"
#include "stratolink/oxla25/types/records/AddServiceConsoleVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/AddServiceConsoleVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/AddVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/AddVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/AddVirtualSwitch.gen.h"
#include "stratolink/oxla25/types/records/AddVirtualSwitchResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryNetworkHint.gen.h"
#include "stratolink/oxla25/types/records/QueryNetworkHintResponse.gen.h"
#include "stratolink/oxla25/types/records/RefreshNetworkSystem.gen.h"
#include "stratolink/oxla25/types/records/RefreshNetworkSystemResponse.gen.h"
#include "stratolink/oxla25/types/records/RemovePortGroup.gen.h"
#include "stratolink/oxla25/types/records/RemovePortGroupResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveServiceConsoleVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/RemoveServiceConsoleVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/RemoveVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveVirtualSwitch.gen.h"
#include "stratolink/oxla25/types/records/RemoveVirtualSwitchResponse.gen.h"
#include "stratolink/oxla25/types/records/RestartServiceConsoleVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/RestartServiceConsoleVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateConsoleIpRouteConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateConsoleIpRouteConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateDnsConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateDnsConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateIpRouteConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateIpRouteConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateIpRouteTableConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateIpRouteTableConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateNetworkConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateNetworkConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdatePhysicalNicLinkSpeed.gen.h"
#include "stratolink/oxla25/types/records/UpdatePhysicalNicLinkSpeedResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdatePortGroup.gen.h"
#include "stratolink/oxla25/types/records/UpdatePortGroupResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateServiceConsoleVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/UpdateServiceConsoleVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/UpdateVirtualNicResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateVirtualSwitch.gen.h"
#include "stratolink/oxla25/types/records/UpdateVirtualSwitchResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;
using detail::StatusOf;
using detail::Value;

// There is no separate switch argument because the spec names its switch itself. A spec with Name
// "pg1", VlanId 10 and VswitchName "vSwitch0" goes out as those three elements plus an empty
// policy element, since the policy is written even when nothing in it is set.
errors::Status HostNetworkSystem::AddPortGroup(const Context& ctx,
                                               const oxtypes::HostPortGroupSpec& portgrp) const {
  oxtypes::AddPortGroup req;
  // The reference tells the host which managed object the call is for. A new operation must set it
  // too, as the record starts out without it.
  req.This = r_;
  req.Portgrp = portgrp;
  // The response of this operation has no data for the caller, so only success or the error is
  // kept.
  return StatusOf(methods::AddPortGroup(ctx, *c_, req));
}

// The port group travels twice if the caller also sets nic.Portgroup: once as its own element and
// once inside the nic. The two are not compared here, so a caller who fills both must keep them
// equal.
errors::Result<std::string> HostNetworkSystem::AddServiceConsoleVirtualNic(
    const Context& ctx, std::string_view portgroup, const oxtypes::HostVirtualNicSpec& nic) const {
  oxtypes::AddServiceConsoleVirtualNic req;
  req.This = r_;
  req.Portgroup = portgroup;
  req.Nic = nic;
  // The literal becomes the prefix of the error for a reply without a result:
  // "AddServiceConsoleVirtualNic: the reply holds no result". Keep it the same as the remote
  // method's name.
  return Value(methods::AddServiceConsoleVirtualNic(ctx, *c_, req), "AddServiceConsoleVirtualNic");
}

// Same arguments as AddServiceConsoleVirtualNic but a different remote method, so the two are not
// interchangeable. The returned name, such as "vmk1", is what RemoveVirtualNic and
// UpdateVirtualNic take as their device.
errors::Result<std::string> HostNetworkSystem::AddVirtualNic(
    const Context& ctx, std::string_view portgroup, const oxtypes::HostVirtualNicSpec& nic) const {
  oxtypes::AddVirtualNic req;
  req.This = r_;
  req.Portgroup = portgroup;
  req.Nic = nic;
  return Value(methods::AddVirtualNic(ctx, *c_, req), "AddVirtualNic");
}

// The optional spec keeps "no spec" apart from "a spec with nothing set": the first leaves the
// element out, the second would send an empty one. UpdateVirtualSwitch takes a plain spec and so
// has no way to leave it out.
errors::Status HostNetworkSystem::AddVirtualSwitch(
    const Context& ctx, std::string_view name,
    const rt::Opt<oxtypes::HostVirtualSwitchSpec>& spec) const {
  oxtypes::AddVirtualSwitch req;
  req.This = r_;
  req.VswitchName = name;
  req.Spec = spec;
  return StatusOf(methods::AddVirtualSwitch(ctx, *c_, req));
}

// Each name becomes one device element, in list order. A response without hints gives an empty
// list, which is a success, while a reply that lacks the response record is an error.
errors::Result<rt::List<oxtypes::PhysicalNicHintInfo>> HostNetworkSystem::QueryNetworkHint(
    const Context& ctx, const rt::List<std::string>& device) const {
  oxtypes::QueryNetworkHint req;
  req.This = r_;
  req.Device = device;
  return Value(methods::QueryNetworkHint(ctx, *c_, req), "QueryNetworkHint");
}

// The reference is the whole request, and the refreshed state is not returned.
errors::Status HostNetworkSystem::RefreshNetworkSystem(const Context& ctx) const {
  oxtypes::RefreshNetworkSystem req;
  req.This = r_;
  return StatusOf(methods::RefreshNetworkSystem(ctx, *c_, req));
}

// The group is picked by name alone, the same key that UpdatePortGroup uses, and not by its switch
// or VLAN.
errors::Status HostNetworkSystem::RemovePortGroup(const Context& ctx, std::string_view name) const {
  oxtypes::RemovePortGroup req;
  req.This = r_;
  req.PgName = name;
  return StatusOf(methods::RemovePortGroup(ctx, *c_, req));
}

// Takes a device name as returned by AddServiceConsoleVirtualNic, for example "vswif0", not a port
// group name.
errors::Status HostNetworkSystem::RemoveServiceConsoleVirtualNic(const Context& ctx,
                                                                 std::string_view device) const {
  oxtypes::RemoveServiceConsoleVirtualNic req;
  req.This = r_;
  req.Device = device;
  return StatusOf(methods::RemoveServiceConsoleVirtualNic(ctx, *c_, req));
}

errors::Status HostNetworkSystem::RemoveVirtualNic(const Context& ctx,
                                                   std::string_view device) const {
  oxtypes::RemoveVirtualNic req;
  req.This = r_;
  req.Device = device;
  return StatusOf(methods::RemoveVirtualNic(ctx, *c_, req));
}

// Removal goes by the name given to AddVirtualSwitch; that call returns only a status, so the
// caller has to remember the name.
errors::Status HostNetworkSystem::RemoveVirtualSwitch(const Context& ctx,
                                                      std::string_view name) const {
  oxtypes::RemoveVirtualSwitch req;
  req.This = r_;
  req.VswitchName = name;
  return StatusOf(methods::RemoveVirtualSwitch(ctx, *c_, req));
}

errors::Status HostNetworkSystem::RestartServiceConsoleVirtualNic(const Context& ctx,
                                                                  std::string_view device) const {
  oxtypes::RestartServiceConsoleVirtualNic req;
  req.This = r_;
  req.Device = device;
  return StatusOf(methods::RestartServiceConsoleVirtualNic(ctx, *c_, req));
}

// Shares its config type with UpdateIpRouteConfig, so the compiler will not notice if the two are
// mixed up; only the remote method differs. Iface lets a derived HostIpRouteConfigSpec through
// without being cut down to its base.
errors::Status HostNetworkSystem::UpdateConsoleIpRouteConfig(
    const Context& ctx, const rt::Iface<oxtypes::HostIpRouteConfig>& config) const {
  oxtypes::UpdateConsoleIpRouteConfig req;
  req.This = r_;
  req.Config = config;
  return StatusOf(methods::UpdateConsoleIpRouteConfig(ctx, *c_, req));
}

// Because the config is held as an Iface, a HostDnsConfigSpec is sent under its own type name, and
// a plain HostDnsConfig is labelled with its type as well.
errors::Status HostNetworkSystem::UpdateDnsConfig(
    const Context& ctx, const rt::Iface<oxtypes::HostDnsConfig>& config) const {
  oxtypes::UpdateDnsConfig req;
  req.This = r_;
  req.Config = config;
  return StatusOf(methods::UpdateDnsConfig(ctx, *c_, req));
}

errors::Status HostNetworkSystem::UpdateIpRouteConfig(
    const Context& ctx, const rt::Iface<oxtypes::HostIpRouteConfig>& config) const {
  oxtypes::UpdateIpRouteConfig req;
  req.This = r_;
  req.Config = config;
  return StatusOf(methods::UpdateIpRouteConfig(ctx, *c_, req));
}

// Takes the record directly rather than through an Iface, so the config element carries no type
// name. The changes are a list of operations, each with its own ChangeOperation such as "add".
errors::Status HostNetworkSystem::UpdateIpRouteTableConfig(
    const Context& ctx, const oxtypes::HostIpRouteTableConfig& config) const {
  oxtypes::UpdateIpRouteTableConfig req;
  req.This = r_;
  req.Config = config;
  return StatusOf(methods::UpdateIpRouteTableConfig(ctx, *c_, req));
}

// The mode is sent as given, so a misspelt one such as "Replace all" still reaches the host. The
// result lists the devices the host reports, for example VnicDevice "vmk1" and "vmk2".
errors::Result<oxtypes::HostNetworkConfigResult> HostNetworkSystem::UpdateNetworkConfig(
    const Context& ctx, const oxtypes::HostNetworkConfig& config,
    std::string_view change_mode) const {
  oxtypes::UpdateNetworkConfig req;
  req.This = r_;
  req.Config = config;
  req.ChangeMode = change_mode;
  return Value(methods::UpdateNetworkConfig(ctx, *c_, req), "UpdateNetworkConfig");
}

// Without a speed the request holds the device alone. With one, SpeedMb 10000 and Duplex true
// travel together in a single linkSpeed element.
errors::Status HostNetworkSystem::UpdatePhysicalNicLinkSpeed(
    const Context& ctx, std::string_view device,
    const rt::Opt<oxtypes::PhysicalNicLinkInfo>& speed) const {
  oxtypes::UpdatePhysicalNicLinkSpeed req;
  req.This = r_;
  req.Device = device;
  req.LinkSpeed = speed;
  return StatusOf(methods::UpdatePhysicalNicLinkSpeed(ctx, *c_, req));
}

// The name selects the existing group, while portgrp.Name is part of the new settings. They may
// differ: name "pg0" with a spec named "pg1" sends both, unchanged.
errors::Status HostNetworkSystem::UpdatePortGroup(const Context& ctx, std::string_view name,
                                                  const oxtypes::HostPortGroupSpec& portgrp) const {
  oxtypes::UpdatePortGroup req;
  req.This = r_;
  req.PgName = name;
  req.Portgrp = portgrp;
  return StatusOf(methods::UpdatePortGroup(ctx, *c_, req));
}

// The device picks the NIC, and the spec is sent with just the fields that are set: a Portgroup
// and an Mtu give two elements. Unlike the matching add, it returns no device name.
errors::Status HostNetworkSystem::UpdateServiceConsoleVirtualNic(
    const Context& ctx, std::string_view device, const oxtypes::HostVirtualNicSpec& nic) const {
  oxtypes::UpdateServiceConsoleVirtualNic req;
  req.This = r_;
  req.Device = device;
  req.Nic = nic;
  return StatusOf(methods::UpdateServiceConsoleVirtualNic(ctx, *c_, req));
}

errors::Status HostNetworkSystem::UpdateVirtualNic(const Context& ctx, std::string_view device,
                                                   const oxtypes::HostVirtualNicSpec& nic) const {
  oxtypes::UpdateVirtualNic req;
  req.This = r_;
  req.Device = device;
  req.Nic = nic;
  return StatusOf(methods::UpdateVirtualNic(ctx, *c_, req));
}

// As with port groups, the name chooses the switch and the spec holds the settings. The spec
// element is sent even if nothing in it is set.
errors::Status HostNetworkSystem::UpdateVirtualSwitch(
    const Context& ctx, std::string_view name, const oxtypes::HostVirtualSwitchSpec& spec) const {
  oxtypes::UpdateVirtualSwitch req;
  req.This = r_;
  req.VswitchName = name;
  req.Spec = spec;
  return StatusOf(methods::UpdateVirtualSwitch(ctx, *c_, req));
}

}  // namespace stratolink::object

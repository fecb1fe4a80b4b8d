/*
 * Builds the device backing that connects a virtual Ethernet card to a network, and starts changes
 * on distributed switches and port groups. A backing is put together from properties read on each
 * call, and a failed read is returned as the error. The changing operations copy their argument
 * into a request on the wrapper's own reference and return the started task without waiting for it
 * here; fetching ports returns its value directly.
 */
#include "stratolink/object/network.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/AddDVPortgroup_Task.gen.h"
#include "stratolink/oxla25/types/records/AddDVPortgroup_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/FetchDVPorts.gen.h"
#include "stratolink/oxla25/types/records/FetchDVPortsResponse.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureDVPort_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureDVPort_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureDVPortgroup_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureDVPortgroup_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureDvs_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureDvs_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateDVSLacpGroupConfig_Task.gen.h"
#include "stratolink/oxla25/types/records/UpdateDVSLacpGroupConfig_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardDistributedVirtualPortBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardOpaqueNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;

namespace {

/// The wrapper's inventory path, or its reference without one, as an error shows them.
std::string PathOrReference(const Common& w) {
  // Both forms pass through a display helper, because the text ends up in an error message.
  return w.InventoryPath.empty() ? ::stratolink::oxla25::mo::Shown(w.Reference())
                                 : ::stratolink::oxla25::mo::ServerText(w.InventoryPath);
}

}  // namespace

errors::Result<BackingInfoSlot> Network::EthernetCardBackingInfo(const Context& ctx) const {
  // This kind of backing identifies the network by name, so the name is asked for first and a
  // failure ends the call.
  auto name = ObjectName(ctx);
  if (!name) return errors::Fail(std::move(name.error()));
  oxtypes::VirtualEthernetCardNetworkBackingInfo backing;
  // The device name belongs to the base record nested in the backing, not to the backing itself.
  backing.VirtualDeviceDeviceBackingInfo.DeviceName = std::move(*name);
  return BackingInfoSlot(std::move(backing));
}

errors::Result<std::shared_ptr<oxtypes::OpaqueNetworkSummary>> OpaqueNetwork::Summary(const Context& ctx) const {
  ::stratolink::oxla25::mo::OpaqueNetwork net;
  // Only the summary is asked for, so the other fields of net hold nothing from the server.
  if (auto st = Properties(ctx, r_, {"summary"}, &net); !st) return errors::Fail(st.error());
  const auto& summary = net.Network.Summary;
  // The summary's static type is the general one, so its actual type is tested here. The match
  // points into net, which is gone after the return, hence the copy.
  if (const auto* opaque = summary.As<oxtypes::OpaqueNetworkSummary>())
    return std::make_shared<oxtypes::OpaqueNetworkSummary>(*opaque);
  // Reached for a summary of another type and for none at all. Without a value there is no type to
  // ask for, so the nil test comes first and "<nil>" is shown.
  return errors::Fail(errors::Errorf("{} unsupported network summary type: {}", ::stratolink::oxla25::mo::ServerText(String()),
                                     summary.IsNil() ? std::string("<nil>") : summary.type().String()));
}

errors::Result<BackingInfoSlot> OpaqueNetwork::EthernetCardBackingInfo(const Context& ctx) const {
  // Relies on Summary for the type check, so a summary that is not an opaque network's ends here
  // with that error.
  auto summary = Summary(ctx);
  if (!summary) return errors::Fail(std::move(summary.error()));
  oxtypes::VirtualEthernetCardOpaqueNetworkBackingInfo backing;
  backing.OpaqueNetworkId = (*summary)->OpaqueNetworkId;
  backing.OpaqueNetworkType = (*summary)->OpaqueNetworkType;
  return BackingInfoSlot(std::move(backing));
}

// Needs two reads in this order, since the port group's reply is what names the switch whose uuid
// is read next.
errors::Result<BackingInfoSlot> DistributedVirtualPortgroup::EthernetCardBackingInfo(const Context& ctx) const {
  static constexpr const char* kSwitch = "config.distributedVirtualSwitch";
  ::stratolink::oxla25::mo::DistributedVirtualPortgroup pg;
  if (auto st = detail::ReadObject(c_, ctx, r_, {"key", {kSwitch, "DistributedVirtualSwitch"}},
                                   detail::Need::kObject, &pg);
      !st)
    return errors::Fail(st.error());
  // Empty when the reply lacks the property. This is tested before the key, so a reply without
  // either reports the privilege, and before the second read, which dereferences it.
  const auto& sw = pg.Config.DistributedVirtualSwitch;
  if (!sw)
    return errors::Fail(errors::Errorf("failed to create EthernetCardBackingInfo for {}: System.Read privilege required for {}",
                                       PathOrReference(*this), kSwitch));
  // A backing names the port group by its key and the switch by its uuid: neither may be missing.
  if (pg.Key.empty()) return errors::Fail(errors::Errorf("{}: the reply holds no key", ::stratolink::oxla25::mo::Shown(r_)));
  ::stratolink::oxla25::mo::DistributedVirtualSwitch dvs;
  // Goes to the switch's reference, not to r_, and asks for the uuid alone.
  if (auto st = detail::ReadObject(c_, ctx, *sw, {"uuid"}, detail::Need::kValues, &dvs); !st)
    return errors::Fail(st.error());
  oxtypes::VirtualEthernetCardDistributedVirtualPortBackingInfo backing;
  // The port is described by switch and port group only; no single port is picked here.
  backing.Port.SwitchUuid = dvs.Uuid;
  backing.Port.PortgroupKey = pg.Key;
  return BackingInfoSlot(std::move(backing));
}

errors::Result<std::shared_ptr<Task>> DistributedVirtualPortgroup::Reconfigure(
    const Context& ctx, const oxtypes::DVPortgroupConfigSpec& spec) const {
  oxtypes::ReconfigureDVPortgroup_Task req;
  req.This = r_;
  req.Spec = spec;
  // The operation's name goes along with the reply to the helper that turns it into a task.
  return detail::Started(c_, methods::ReconfigureDVPortgroup_Task(ctx, *c_, req), "ReconfigureDVPortgroup_Task");
}

// The context is unnamed because nothing is sent. CorvanDistributedVirtualSwitch inherits this
// refusal.
errors::Result<BackingInfoSlot> DistributedVirtualSwitch::EthernetCardBackingInfo(const Context&) const {
  return errors::Fail(
      errors::Errorf("type {} ({}) cannot be used for EthernetCardBackingInfo", ::stratolink::oxla25::mo::ServerText(r_.Type), PathOrReference(*this)));
}

// The spec is held through its base type, so a spec of a derived kind can be passed too; the port
// group's counterpart takes one fixed record.
errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::Reconfigure(
    const Context& ctx, const rt::Iface<oxtypes::DVSConfigSpec>& spec) const {
  oxtypes::ReconfigureDvs_Task req;
  req.This = r_;
  req.Spec = spec;
  return detail::Started(c_, methods::ReconfigureDvs_Task(ctx, *c_, req), "ReconfigureDvs_Task");
}

// The whole list goes into one request, so one task covers all the port groups.
errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::AddPortgroup(
    const Context& ctx, const rt::List<oxtypes::DVPortgroupConfigSpec>& specs) const {
  oxtypes::AddDVPortgroup_Task req;
  req.This = r_;
  req.Spec = specs;
  return detail::Started(c_, methods::AddDVPortgroup_Task(ctx, *c_, req), "AddDVPortgroup_Task");
}

// Answers with the ports themselves, so the reply is unwrapped as a value and there is no task to
// wait for. Criteria that are not given are passed on as absent.
errors::Result<rt::List<oxtypes::DistributedVirtualPort>> DistributedVirtualSwitch::FetchDVPorts(
    const Context& ctx, const rt::Opt<oxtypes::DistributedVirtualSwitchPortCriteria>& criteria) const {
  oxtypes::FetchDVPorts req;
  req.This = r_;
  req.Criteria = criteria;
  return detail::Value(methods::FetchDVPorts(ctx, *c_, req), "FetchDVPorts");
}

errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::ReconfigureDVPort(
    const Context& ctx, const rt::List<oxtypes::DVPortConfigSpec>& specs) const {
  oxtypes::ReconfigureDVPort_Task req;
  req.This = r_;
  // This request keeps its specs in Port, unlike the Spec field of the requests above.
  req.Port = specs;
  return detail::Started(c_, methods::ReconfigureDVPort_Task(ctx, *c_, req), "ReconfigureDVPort_Task");
}

// The remote operation has another name than this method, and its specs go into LacpGroupSpec.
errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::ReconfigureLACP(
    const Context& ctx, const rt::List<oxtypes::CorvanDvsLacpGroupSpec>& specs) const {
  oxtypes::UpdateDVSLacpGroupConfig_Task req;
  req.This = r_;
  req.LacpGroupSpec = specs;
  return detail::Started(c_, methods::UpdateDVSLacpGroupConfig_Task(ctx, *c_, req), "UpdateDVSLacpGroupConfig_Task");
}

}  // namespace stratolink::object

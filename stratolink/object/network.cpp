#include "stratolink/object/network.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;

namespace {

/// The wrapper's inventory path, or its reference's text form without one.
std::string PathOrReference(const Common& w) {
  return w.InventoryPath.empty() ? oxtypes::String(w.Reference()) : w.InventoryPath;
}

}  // namespace

errors::Result<std::shared_ptr<Task>> DistributedVirtualPortgroup::Reconfigure(
    const Context& ctx, const oxtypes::DVPortgroupConfigSpec& spec) const {
  oxtypes::ReconfigureDVPortgroup_Task req;
  req.This = r_;
  req.Spec = spec;
  return detail::Started(c_, methods::ReconfigureDVPortgroup_Task(ctx, *c_, req), "ReconfigureDVPortgroup_Task");
}

errors::Result<BackingInfoSlot> DistributedVirtualSwitch::EthernetCardBackingInfo(const Context&) const {
  return errors::Fail(
      errors::Errorf("type {} ({}) cannot be used for EthernetCardBackingInfo", r_.Type, PathOrReference(*this)));
}

errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::Reconfigure(
    const Context& ctx, const rt::Iface<oxtypes::DVSConfigSpec>& spec) const {
  oxtypes::ReconfigureDvs_Task req;
  req.This = r_;
  req.Spec = spec;
  return detail::Started(c_, methods::ReconfigureDvs_Task(ctx, *c_, req), "ReconfigureDvs_Task");
}

errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::AddPortgroup(
    const Context& ctx, const rt::List<oxtypes::DVPortgroupConfigSpec>& specs) const {
  oxtypes::AddDVPortgroup_Task req;
  req.This = r_;
  req.Spec = specs;
  return detail::Started(c_, methods::AddDVPortgroup_Task(ctx, *c_, req), "AddDVPortgroup_Task");
}

errors::Result<rt::List<oxtypes::DistributedVirtualPort>> DistributedVirtualSwitch::FetchDVPorts(
    const Context& ctx, const rt::Opt<oxtypes::DistributedVirtualSwitchPortCriteria>& criteria) const {
  oxtypes::FetchDVPorts req;
  req.This = r_;
  req.Criteria = criteria;
  auto res = methods::FetchDVPorts(ctx, *c_, req);
  if (!res) return errors::Fail(std::move(res.error()));
  if (!*res) return errors::Fail(detail::NoResult("FetchDVPorts"));
  return std::move((*res)->Returnval);
}

errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::ReconfigureDVPort(
    const Context& ctx, const rt::List<oxtypes::DVPortConfigSpec>& specs) const {
  oxtypes::ReconfigureDVPort_Task req;
  req.This = r_;
  req.Port = specs;
  return detail::Started(c_, methods::ReconfigureDVPort_Task(ctx, *c_, req), "ReconfigureDVPort_Task");
}

errors::Result<std::shared_ptr<Task>> DistributedVirtualSwitch::ReconfigureLACP(
    const Context& ctx, const rt::List<oxtypes::CorvanDvsLacpGroupSpec>& specs) const {
  oxtypes::UpdateDVSLacpGroupConfig_Task req;
  req.This = r_;
  req.LacpGroupSpec = specs;
  return detail::Started(c_, methods::UpdateDVSLacpGroupConfig_Task(ctx, *c_, req), "UpdateDVSLacpGroupConfig_Task");
}

}  // namespace stratolink::object

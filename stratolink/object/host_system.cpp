/*
 * Works on one host: finds its resource pool and management addresses, starts connection and
 * maintenance tasks, and sets pod VM properties. The two lookups read a property through
 * detail::Read and then work on from it, ResourcePool by asking the host's parent and
 * ManagementIPs by handing the network configuration to a helper. The connection and maintenance
 * methods return as soon as their task has started, so the caller must wait on it before relying
 * on the host's new state.
 */
#include "stratolink/object/host_system.h"

#include "stratolink/internal/helpers.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/host_config_manager.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/methods/unreleased.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/DisconnectHost_Task.gen.h"
#include "stratolink/oxla25/types/records/DisconnectHost_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/EnterMaintenanceMode_Task.gen.h"
#include "stratolink/oxla25/types/records/EnterMaintenanceMode_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ExitMaintenanceMode_Task.gen.h"
#include "stratolink/oxla25/types/records/ExitMaintenanceMode_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ReconnectHost_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconnectHost_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdatePodVMProperty.gen.h"
#include "stratolink/oxla25/types/records/UpdatePodVMPropertyResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;

// Built from the host's own client and reference. It takes no context and has no way to report an
// error.
std::shared_ptr<HostConfigManager> HostSystem::ConfigManager() const {
  return NewHostConfigManager(c_, r_);
}

// Takes two steps, as the pool is obtained from the host's parent: read the parent reference, then
// ask that object for its pool. Either step can fail, and the error is passed on.
errors::Result<std::shared_ptr<ResourcePool>> HostSystem::ResourcePool(const Context& ctx) const {
  auto host = detail::Read<mo::HostSystem>(*this, ctx, "parent");
  if (!host) return errors::Fail(std::move(host.error()));
  // This refers into the host record, which must stay alive until the last use of parent below.
  const auto& parent = host->ManagedEntity.Parent;
  // A host without a parent is reported as an error, so a caller never gets a null pool as a
  // success from this branch.
  if (!parent) return errors::Fail(errors::Errorf("{}: nil parent", mo::Shown(r_)));
  // Only these two types are followed further. A parent of type Folder, for example, ends here
  // with its type named in the error.
  if (parent->Type != "ComputeResource" && parent->Type != "ClusterComputeResource")
    return errors::Fail(errors::Errorf("unknown host parent type: {}", mo::ServerText(parent->Type)));
  // Runs after the type test, so that an unlisted type gets the message above. The base type is
  // named for a cluster too, and the label tells which host's parent was at fault.
  if (auto st = mo::OfKind(*parent, "ComputeResource", mo::Shown(r_) + ": parent"); !st)
    return errors::Fail(st.error());
  // A cluster is read as the compute resource it is built on: the same property of the same
  // object, so the same request.
  if (parent->Type == "ComputeResource") return NewComputeResource(c_, *parent)->ResourcePool(ctx);
  // Only a ClusterComputeResource gets this far. A type newly admitted by the test above needs its
  // own branch, or it would be treated as a cluster.
  return NewClusterComputeResource(c_, *parent)->ResourcePool(ctx);
}

errors::Result<std::vector<std::string>> HostSystem::ManagementIPs(const Context& ctx) const {
  auto host = detail::Read<mo::HostSystem>(*this, ctx, "config.virtualNicManagerInfo.netConfig");
  if (!host) return errors::Fail(std::move(host.error()));
  // Config is tested first because the second test goes through it. If either is missing the
  // result is an empty vector and no error, so callers must be ready for a host without addresses.
  if (!host->Config || !host->Config->VirtualNicManagerInfo) return std::vector<std::string>();
  const auto& configs = host->Config->VirtualNicManagerInfo->NetConfig;
  // The helper's argument is built from the iterator pair, and choosing the addresses is left
  // entirely to the helper.
  return internal::HostSystemManagementIPs({configs.begin(), configs.end()});
}

errors::Result<std::shared_ptr<Task>> HostSystem::Disconnect(const Context& ctx) const {
  // The request needs nothing but the reference, so it is built in place with r_ as its single
  // value.
  return detail::Started(c_, methods::DisconnectHost_Task(ctx, *c_, {r_}), "DisconnectHost_Task");
}

// Both specs are optional and are copied as they are, so one left out by the caller stays absent
// in the request. Neither is checked against the other.
errors::Result<std::shared_ptr<Task>> HostSystem::Reconnect(
    const Context& ctx, const rt::Opt<oxtypes::HostConnectSpec>& cnx_spec,
    const rt::Opt<oxtypes::HostSystemReconnectSpec>& reconnect_spec) const {
  oxtypes::ReconnectHost_Task req;
  req.This = r_;
  req.CnxSpec = cnx_spec;
  req.ReconnectSpec = reconnect_spec;
  return detail::Started(c_, methods::ReconnectHost_Task(ctx, *c_, req), "ReconnectHost_Task");
}

// The timeout is passed on unchecked, zero and negative values included. A false evacuate is set
// in the request just like a true one, whereas spec may stay absent.
errors::Result<std::shared_ptr<Task>> HostSystem::EnterMaintenanceMode(
    const Context& ctx, std::int32_t timeout, bool evacuate,
    const rt::Opt<oxtypes::HostMaintenanceSpec>& spec) const {
  oxtypes::EnterMaintenanceMode_Task req;
  req.This = r_;
  req.Timeout = timeout;
  req.EvacuatePoweredOffVms = evacuate;
  req.MaintenanceSpec = spec;
  return detail::Started(c_, methods::EnterMaintenanceMode_Task(ctx, *c_, req),
                         "EnterMaintenanceMode_Task");
}

// Mirrors EnterMaintenanceMode with the timeout alone. Here too success means that the task has
// started, not that the host has left maintenance mode.
errors::Result<std::shared_ptr<Task>> HostSystem::ExitMaintenanceMode(const Context& ctx,
                                                                      std::int32_t timeout) const {
  oxtypes::ExitMaintenanceMode_Task req;
  req.This = r_;
  req.Timeout = timeout;
  return detail::Started(c_, methods::ExitMaintenanceMode_Task(ctx, *c_, req),
                         "ExitMaintenanceMode_Task");
}

// The caller passes the whole record, and property_path selects which part of it is sent. With
// "hasPageSharingPodVM" only value.HasPageSharingPodVM travels and the other fields are ignored.
// The comparison is exact, so "podvminfo" is refused.
errors::Status HostSystem::UpdatePodVMProperty(
    const Context& ctx, std::string_view property_path,
    const oxtypes::HostRuntimeInfoPodVMInfo& value) const {
  // The request is filled in before the path is known to be supported, but an unsupported one
  // returns before the call, so nothing is sent for it.
  oxtypes::UpdatePodVMProperty req;
  req.This = r_;
  req.PropertyPath = property_path;
  // The value travels as an element of any type that names its own.
  if (property_path == "podVMInfo")
    req.Property = rt::Any::Of(value);
  else if (property_path == "podVMOverheadInfo")
    req.Property = rt::Any::Of(value.PodVMOverheadInfo);
  else if (property_path == "hasPageSharingPodVM")
    req.Property = rt::Any::Of(value.HasPageSharingPodVM);
  else
    return errors::Fail(errors::Errorf("unsupported propertyPath: {}", property_path));
  // Reached only with Property set by one of the three branches. A new path needs a branch that
  // wraps the matching field.
  return detail::StatusOf(methods::UpdatePodVMProperty(ctx, *c_, req));
}

}  // namespace stratolink::object

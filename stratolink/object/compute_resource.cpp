/*
 * Turns calls on a compute resource or cluster into server requests, and the replies into wrappers
 * on the same client. The reading methods fetch one property through detail::Read and wrap the
 * references in it; Hosts adds a second retrieval for the names. The changing methods fill a
 * request whose This is the wrapper's own reference and return the task the server started.
 * Nothing is cached, so each call asks the server again, and an error from a lower layer is passed
 * on as it came.
 */
#include "stratolink/object/compute_resource.h"

#include <string>
#include <unordered_set>

#include "platform/gocompat/path.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/environment_browser.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/AddHost_Task.gen.h"
#include "stratolink/oxla25/types/records/AddHost_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MoveInto_Task.gen.h"
#include "stratolink/oxla25/types/records/MoveInto_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PlaceVm.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmResponse.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureComputeResource_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconfigureComputeResource_TaskResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/property/collector.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;

// Works in two retrievals: the first gives the host references, the second the names of all of
// them together. The set of asked-for hosts is then checked off against the second reply, so the
// result is either complete or an error, never a partial list.
errors::Result<std::vector<std::shared_ptr<HostSystem>>> ComputeResource::Hosts(
    const Context& ctx) const {
  auto cr = detail::Read<mo::ComputeResource>(*this, ctx, {"host", "HostSystem"});
  if (!cr) return errors::Fail(std::move(cr.error()));
  std::vector<std::shared_ptr<HostSystem>> out;
  // Without hosts there is nothing to name, so the second retrieval is skipped and an empty list
  // is a success.
  if (cr->Host.empty()) return out;
  rt::List<oxtypes::ObjectContent> contents;
  if (auto st =
          ::stratolink::property::DefaultCollector(c_)->Retrieve(ctx, cr->Host, {"name"}, &contents);
      !st)
    return errors::Fail(std::move(st.error()));
  // Each asked-for host once, in the reply's order; what the reply holds besides is not kept. The
  // collector has refused a reply that holds a host, or a host's name, twice.
  std::unordered_set<oxtypes::ManagedObjectReference> asked(cr->Host.begin(), cr->Host.end());
  // The set's size is used, not the property's, because a reference listed twice counts once
  // there.
  out.reserve(asked.size());
  for (const auto& o : contents) {
    // The erase both filters and checks off. With host-1 and host-2 asked for, a reply entry for
    // host-2 is removed and leaves host-1; an entry for any other object removes nothing and is
    // passed over.
    if (asked.erase(o.Obj) == 0) continue;
    // Tested before the search for the name, so that the server's own reason is reported instead
    // of the plainer "holds no name" error below.
    if (!o.MissingSet.empty())
      return errors::Fail(errors::Errorf("{}: the name of {} could not be read: {}", mo::Shown(r_),
                                         mo::Shown(o.Obj), mo::MissingPropertyError(o.MissingSet[0])));
    // Points into the reply instead of copying; the reply outlives the loop.
    const std::string* name = nullptr;
    for (const auto& p : o.PropSet)
      if (p.Name == "name") name = p.Val.As<std::string>();
    if (name == nullptr)
      return errors::Fail(errors::Errorf("{}: the reply holds no name of {}", mo::Shown(r_), mo::Shown(o.Obj)));
    // Must come before the join. JoinPath cleans its result, so a name like "a/b" or ".." would
    // give a path that is not directly below this resource.
    if (auto st = detail::PathElement(*name, o.Obj); !st) return errors::Fail(std::move(st.error()));
    auto host = NewHostSystem(c_, o.Obj);
    // An empty inventory path adds no leading slash: "" and "node2" give "node2", while
    // "/dc/host/c1" and "node2" give "/dc/host/c1/node2".
    host->SetInventoryPath(::platform::gocompat::JoinPath({InventoryPath, *name}));
    out.push_back(std::move(host));
  }
  // What is left in the set was asked for but not answered. The search goes through the property's
  // list, as the set has no fixed order, so the error names the first missing host in the server's
  // order.
  if (!asked.empty())
    for (const auto& ref : cr->Host)
      if (asked.contains(ref))
        return errors::Fail(errors::Errorf("{}: the reply holds nothing of {}", mo::Shown(r_), mo::Shown(ref)));
  return out;
}

// Needs only the one read: names are not fetched, so the wrappers have no inventory path. An empty
// property gives an empty list, not an error.
errors::Result<std::vector<std::shared_ptr<Datastore>>> ComputeResource::Datastores(
    const Context& ctx) const {
  auto cr = detail::Read<mo::ComputeResource>(*this, ctx, {"datastore", "Datastore"});
  if (!cr) return errors::Fail(std::move(cr.error()));
  std::vector<std::shared_ptr<Datastore>> out;
  out.reserve(cr->Datastore.size());
  for (const auto& ref : cr->Datastore) out.push_back(NewDatastore(c_, ref));
  return out;
}

// The return type stands before the class qualifier and is looked up in the namespace, where it
// means the wrapper class. Inside the class the method of the same name hides it, which is why the
// header writes object::EnvironmentBrowser.
errors::Result<std::shared_ptr<EnvironmentBrowser>> ComputeResource::EnvironmentBrowser(
    const Context& ctx) const {
  auto cr =
      detail::Read<mo::ComputeResource>(*this, ctx, {"environmentBrowser", "EnvironmentBrowser"});
  if (!cr) return errors::Fail(std::move(cr.error()));
  if (!cr->EnvironmentBrowser)
    return errors::Fail(errors::Errorf("{}: nil environmentBrowser", mo::Shown(r_)));
  return NewEnvironmentBrowser(c_, *cr->EnvironmentBrowser);
}

errors::Result<std::shared_ptr<ResourcePool>> ComputeResource::ResourcePool(
    const Context& ctx) const {
  auto cr = detail::Read<mo::ComputeResource>(*this, ctx, {"resourcePool", "ResourcePool"});
  if (!cr) return errors::Fail(std::move(cr.error()));
  // The reference is optional and is dereferenced below, so an unset one has to end here as an
  // error.
  if (!cr->ResourcePool)
    return errors::Fail(errors::Errorf("{}: nil resourcePool", mo::Shown(r_)));
  return NewResourcePool(c_, *cr->ResourcePool);
}

errors::Result<std::shared_ptr<Task>> ComputeResource::Reconfigure(
    const Context& ctx, const rt::Iface<oxtypes::ComputeResourceConfigSpec>& spec,
    bool modify) const {
  oxtypes::ReconfigureComputeResource_Task req;
  req.This = r_;
  req.Spec = spec;
  req.Modify = modify;
  // The method name passed along is what an error names when the reply holds no task.
  return detail::Started(c_, methods::ReconfigureComputeResource_Task(ctx, *c_, req),
                         "ReconfigureComputeResource_Task");
}

errors::Result<std::shared_ptr<oxtypes::ClusterConfigInfoEx>> ClusterComputeResource::Configuration(
    const Context& ctx) const {
  auto cluster = detail::Read<mo::ClusterComputeResource>(*this, ctx, "configurationEx");
  if (!cluster) return errors::Fail(std::move(cluster.error()));
  const auto& config = cluster->ComputeResource.ConfigurationEx;
  // An absent configuration is told apart from one of another type, and only a value that is
  // present has a type to name in the second error.
  if (config.IsNil())
    return errors::Fail(errors::Errorf("{}: nil configurationEx", mo::Shown(r_)));
  auto* ex = config.As<oxtypes::ClusterConfigInfoEx>();
  if (!ex)
    return errors::Fail(errors::Errorf("{}: configurationEx of type {}, not ClusterConfigInfoEx",
                                       mo::Shown(r_), config.type().Elem().Name()));
  // The caller gets a record of its own, because the one read here ends with this call.
  return std::make_shared<oxtypes::ClusterConfigInfoEx>(std::move(*ex));
}

errors::Result<std::shared_ptr<Task>> ClusterComputeResource::AddHost(
    const Context& ctx, const oxtypes::HostConnectSpec& spec, bool as_connected,
    const std::optional<std::string>& license,
    const rt::Opt<oxtypes::ManagedObjectReference>& resource_pool) const {
  oxtypes::AddHost_Task req;
  req.This = r_;
  req.Spec = spec;
  req.AsConnected = as_connected;
  // The pool is passed on as the optional it is, set or unset, whereas the licence must be tested
  // before it is dereferenced.
  req.ResourcePool = resource_pool;
  if (license) req.License = *license;
  return detail::Started(c_, methods::AddHost_Task(ctx, *c_, req), "AddHost_Task");
}

errors::Result<std::shared_ptr<Task>> ClusterComputeResource::MoveInto(
    const Context& ctx, const std::vector<std::shared_ptr<HostSystem>>& hosts) const {
  // A move of nothing is no request a server should have to judge.
  if (hosts.empty()) return errors::Fail(errors::New("MoveInto_Task: no host to move"));
  oxtypes::MoveInto_Task req;
  req.This = r_;
  req.Host.Reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Found while the request is still being built, so one null entry means that no host is moved.
    // The index in the message counts from zero.
    if (!hosts[i]) return errors::Fail(errors::Errorf("MoveInto_Task: host {} of the list is null", i));
    req.Host.push_back(hosts[i]->Reference());
  }
  return detail::Started(c_, methods::MoveInto_Task(ctx, *c_, req), "MoveInto_Task");
}

errors::Result<std::shared_ptr<oxtypes::PlacementResult>> ClusterComputeResource::PlaceVm(
    const Context& ctx, const oxtypes::PlacementSpec& spec) const {
  oxtypes::PlaceVm req;
  req.This = r_;
  req.PlacementSpec = spec;
  // Placement is answered directly in the reply, without a task, so the value is unwrapped here
  // instead of going through detail::Started.
  auto res = detail::Value(methods::PlaceVm(ctx, *c_, req), "PlaceVm");
  if (!res) return errors::Fail(std::move(res.error()));
  return std::make_shared<oxtypes::PlacementResult>(std::move(*res));
}

}  // namespace stratolink::object

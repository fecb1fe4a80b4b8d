/*
 * Turns calls on a pool or a virtual application into remote requests. A typical method fills a
 * request record with its own reference and the arguments, sends it on the client, and passes the
 * reply to a detail helper that yields a lease, a new wrapper, a task or a bare status. Owner
 * differs: it reads a property and builds a wrapper from the reference found there. The virtual
 * application keeps no reference or client of its own in these methods; it takes both from the
 * pool it holds, so the two address the same server object.
 */
#include "stratolink/object/resource_pool.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/object.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/ClonePelbo_Task.gen.h"
#include "stratolink/oxla25/types/records/ClonePelbo_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateChildVM_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateChildVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CreatePelbo.gen.h"
#include "stratolink/oxla25/types/records/CreatePelboResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateResourcePool.gen.h"
#include "stratolink/oxla25/types/records/CreateResourcePoolResponse.gen.h"
#include "stratolink/oxla25/types/records/DestroyChildren.gen.h"
#include "stratolink/oxla25/types/records/DestroyChildrenResponse.gen.h"
#include "stratolink/oxla25/types/records/ImportPelbo.gen.h"
#include "stratolink/oxla25/types/records/ImportPelboResponse.gen.h"
#include "stratolink/oxla25/types/records/PowerOffPelbo_Task.gen.h"
#include "stratolink/oxla25/types/records/PowerOffPelbo_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PowerOnPelbo_Task.gen.h"
#include "stratolink/oxla25/types/records/PowerOnPelbo_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/SuspendPelbo_Task.gen.h"
#include "stratolink/oxla25/types/records/SuspendPelbo_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdatePelboConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdatePelboConfigResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;

// Works in three gates after the read: an empty reference, a type the factory does not know, and a
// known type that is not a compute resource each give their own error. The messages start with the
// pool, as in "ResourcePool:resgroup-8: nil owner".
errors::Result<std::shared_ptr<Reference>> ResourcePool::Owner(const Context& ctx) const {
  // Only the owner property is requested, so nothing else in the record read here should be relied
  // on.
  auto pool = detail::Read<mo::ResourcePool>(*this, ctx, "owner");
  if (!pool) return errors::Fail(std::move(pool.error()));
  // The owner is the server's answer: a type without wrapper is its fault, not the caller's, so
  // it is looked at before the factory, which ends the process for one.
  const auto& owner = pool->Owner;
  // Must come before the factory call, so that an absent owner is reported as nil and not as an
  // unknown type with an empty name.
  if (detail::Empty(owner))
    return errors::Fail(errors::Errorf("{}: nil owner", mo::Shown(r_)));
  // A null result means no wrapper exists for the type name. The match is exact: "computeResource"
  // is refused where "ComputeResource" is accepted.
  auto w = detail::NewEntity(c_, owner);
  if (!w)
    return errors::Fail(
        errors::Errorf("{}: unknown owner type: {}", mo::Shown(r_), mo::ServerText(owner.Type)));
  // A pool belongs to a compute resource (or a cluster); any other entity is no owner.
  if (auto st = mo::OfKind(owner, "ComputeResource", mo::Shown(r_) + ": owner"); !st)
    return errors::Fail(st.error());
  // Returned through the common base; a caller that needs compute resource or cluster members has
  // to downcast, which the kind check above has made meaningful.
  return w;
}

errors::Result<nfc::Lease> ResourcePool::ImportPelbo(const Context& ctx,
                                                     const rt::Iface<oxtypes::ImportSpec>& spec,
                                                     const Folder* folder,
                                                     const HostSystem* host) const {
  oxtypes::ImportPelbo req;
  req.This = r_;
  req.Spec = spec;
  // Folder and host are optional pointers: for null, RefOf gives an unset reference and the
  // element is left out of the request. They are used only to take the reference.
  req.Folder = detail::RefOf(folder);
  req.Host = detail::RefOf(host);
  return detail::Leased(c_, methods::ImportPelbo(ctx, *c_, req), "ImportPelbo");
}

errors::Result<std::shared_ptr<ResourcePool>> ResourcePool::Create(
    const Context& ctx, std::string_view name, const oxtypes::ResourceConfigSpec& spec) const {
  oxtypes::CreateResourcePool req;
  req.This = r_;
  req.Name = name;
  req.Spec = spec;
  // The factory passed last builds the child on this pool's client, from the reference in the
  // reply.
  return detail::Made(c_, methods::CreateResourcePool(ctx, *c_, req), "CreateResourcePool", "ResourcePool",
                      &NewResourcePool);
}

errors::Result<std::shared_ptr<VirtualApp>> ResourcePool::CreatePelbo(
    const Context& ctx, std::string_view name, const oxtypes::ResourceConfigSpec& res_spec,
    const oxtypes::PelboConfigSpec& config_spec, const Folder* vm_folder) const {
  oxtypes::CreatePelbo req;
  req.This = r_;
  req.Name = name;
  // Two specs travel side by side: ResSpec holds the resource settings of the new child,
  // ConfigSpec its own configuration.
  req.ResSpec = res_spec;
  req.ConfigSpec = config_spec;
  req.VmFolder = detail::RefOf(vm_folder);
  return detail::Made(c_, methods::CreatePelbo(ctx, *c_, req), "CreatePelbo", "VirtualApp", &NewVirtualApp);
}

errors::Status ResourcePool::UpdateConfig(
    const Context& ctx, std::string_view name,
    const rt::Opt<oxtypes::ResourceConfigSpec>& config) const {
  oxtypes::UpdateConfig req;
  req.This = r_;
  req.Name = name;
  req.Config = config;
  // Works on the request's copy, so the caller's spec stays without an entity. The first test
  // keeps an absent config from being dereferenced. With pool resgroup-8, a spec without entity
  // goes out naming resgroup-8, while one naming resgroup-99 is sent as it stands.
  if (req.Config && !req.Config->Entity) req.Config->Entity = r_;
  return detail::StatusOf(methods::UpdateConfig(ctx, *c_, req));
}

errors::Status ResourcePool::DestroyChildren(const Context& ctx) const {
  return detail::StatusOf(methods::DestroyChildren(ctx, *c_, {r_}));
}

errors::Result<nfc::Lease> VirtualApp::ImportPelbo(const Context& ctx,
                                                   const rt::Iface<oxtypes::ImportSpec>& spec,
                                                   const Folder* folder,
                                                   const HostSystem* host) const {
  // Forwards to the held pool, so the lease is made on the pool's client and the request names the
  // pool's reference.
  return inner_->ImportPelbo(ctx, spec, folder, host);
}

errors::Result<std::shared_ptr<Task>> VirtualApp::CreateChildVM(
    const Context& ctx, const oxtypes::VirtualMachineConfigSpec& config,
    const HostSystem* host) const {
  oxtypes::CreateChildVM_Task req;
  // The held pool carries the reference the application was made on, so the request names, say,
  // VirtualApp vapp-3 and not a separate pool.
  req.This = inner_->Reference();
  req.Config = config;
  req.Host = detail::RefOf(host);
  // Success here means the server accepted the request; the machine's creation is followed through
  // the returned task, which uses the same client.
  return detail::Started(inner_->Client(),
                         methods::CreateChildVM_Task(ctx, *inner_->Client(), req),
                         "CreateChildVM_Task");
}

errors::Status VirtualApp::UpdateConfig(const Context& ctx,
                                        const oxtypes::PelboConfigSpec& spec) const {
  // A different request from the pool's UpdateConfig, with no name argument and no entity to fill
  // in.
  oxtypes::UpdatePelboConfig req;
  req.This = inner_->Reference();
  req.Spec = spec;
  return detail::StatusOf(methods::UpdatePelboConfig(ctx, *inner_->Client(), req));
}

errors::Result<std::shared_ptr<Task>> VirtualApp::PowerOn(const Context& ctx) const {
  return detail::Started(
      inner_->Client(),
      methods::PowerOnPelbo_Task(ctx, *inner_->Client(), {inner_->Reference()}),
      "PowerOnPelbo_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualApp::PowerOff(const Context& ctx, bool force) const {
  oxtypes::PowerOffPelbo_Task req;
  req.This = inner_->Reference();
  // Assigned without a condition, so a false value is written out as an element and not omitted.
  req.Force = force;
  return detail::Started(inner_->Client(),
                         methods::PowerOffPelbo_Task(ctx, *inner_->Client(), req),
                         "PowerOffPelbo_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualApp::Suspend(const Context& ctx) const {
  return detail::Started(
      inner_->Client(),
      methods::SuspendPelbo_Task(ctx, *inner_->Client(), {inner_->Reference()}),
      "SuspendPelbo_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualApp::Clone(
    const Context& ctx, std::string_view name, const oxtypes::ManagedObjectReference& target,
    const oxtypes::PelboCloneSpec& spec) const {
  oxtypes::ClonePelbo_Task req;
  req.This = inner_->Reference();
  req.Name = name;
  // The target is a plain reference and not a wrapper, so the caller can name a pool or a pelbo
  // alike; its type is not checked here.
  req.Target = target;
  req.Spec = spec;
  return detail::Started(inner_->Client(),
                         methods::ClonePelbo_Task(ctx, *inner_->Client(), req),
                         "ClonePelbo_Task");
}

}  // namespace stratolink::object

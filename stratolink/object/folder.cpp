/*
 * Carries out the operations of an inventory folder as server calls, and lists its children as
 * typed wrappers. The methods that call an operation put the folder's own reference into a request
 * record, send it through the shared client, and let a helper read the reply. The helper depends
 * on what the server gives back: a new object's reference becomes a wrapper at once, long-running
 * work becomes a Task that the caller has to wait on, and a placement result is handed over as a
 * record. Listing children reads a property instead of calling an operation.
 */
#include "stratolink/object/folder.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/object.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/methods/unreleased.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/AddStandaloneHost_Task.gen.h"
#include "stratolink/oxla25/types/records/AddStandaloneHost_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateClusterEx.gen.h"
#include "stratolink/oxla25/types/records/CreateClusterExResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateDVS_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateDVS_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateDatacenter.gen.h"
#include "stratolink/oxla25/types/records/CreateDatacenterResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateFolder.gen.h"
#include "stratolink/oxla25/types/records/CreateFolderResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateStoragePod.gen.h"
#include "stratolink/oxla25/types/records/CreateStoragePodResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateVM_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MoveIntoFolder_Task.gen.h"
#include "stratolink/oxla25/types/records/MoveIntoFolder_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXCluster.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterResponse.gen.h"
#include "stratolink/oxla25/types/records/RegisterVM_Task.gen.h"
#include "stratolink/oxla25/types/records/RegisterVM_TaskResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;

errors::Result<std::vector<std::shared_ptr<object::Reference>>> Folder::Children(const Context& ctx) const {
  ::stratolink::oxla25::mo::Folder folder;
  // Only childEntity is requested, so the other fields of this local record keep their defaults
  // and must not be relied on.
  if (auto st = Properties(ctx, r_, {"childEntity"}, &folder); !st) return errors::Fail(st.error());
  std::vector<std::shared_ptr<object::Reference>> out;
  // A child of a kind without wrapper is passed over; one with a wrapper must name an object.
  for (const auto& ref : folder.ChildEntity)
    if (auto child = detail::NewEntity(c_, ref)) {
      // The check comes after the wrapper is made, so that kinds without one are skipped and not
      // reported. A reference that fails it ends the whole call, and the wrappers gathered so far
      // are dropped; the message names this folder and the property.
      if (auto st = mo::OfKind(ref, "ManagedEntity", mo::Shown(r_) + ": childEntity"); !st)
        return errors::Fail(st.error());
      // The list can be shorter than childEntity: of three children with one of an unknown kind,
      // two are returned, in their original order.
      out.push_back(std::move(child));
    }
  return out;
}

errors::Result<std::shared_ptr<Datacenter>> Folder::CreateDatacenter(const Context& ctx, std::string_view name) const {
  oxtypes::CreateDatacenter req;
  req.This = r_;
  req.Name = name;
  // MadeOrNone allows a success without an object, so the caller has to test the pointer as well
  // as the result. The kind and the factory passed here belong together and must change together.
  return detail::MadeOrNone(c_, methods::CreateDatacenter(ctx, *c_, req), "CreateDatacenter", "Datacenter", &NewDatacenter);
}

errors::Result<std::shared_ptr<ClusterComputeResource>> Folder::CreateCluster(
    const Context& ctx, std::string_view name, const oxtypes::ClusterConfigSpecEx& spec) const {
  oxtypes::CreateClusterEx req;
  req.This = r_;
  req.Name = name;
  req.Spec = spec;
  // A reply without a cluster is again a success with a null pointer. The wire name is
  // CreateClusterEx, and errors carry that name and not CreateCluster.
  return detail::MadeOrNone(c_, methods::CreateClusterEx(ctx, *c_, req), "CreateClusterEx", "ClusterComputeResource",
                            &NewClusterComputeResource);
}

errors::Result<std::shared_ptr<Folder>> Folder::CreateFolder(const Context& ctx, std::string_view name) const {
  // Inside this class the bare name CreateFolder means the member function, so both the record and
  // the generated function need their namespace.
  oxtypes::CreateFolder req;
  req.This = r_;
  req.Name = name;
  // Made is the strict counterpart of MadeOrNone: a success comes with a wrapper.
  return detail::Made(c_, methods::CreateFolder(ctx, *c_, req), "CreateFolder", "Folder", &NewFolder);
}

errors::Result<std::shared_ptr<StoragePod>> Folder::CreateStoragePod(const Context& ctx, std::string_view name) const {
  oxtypes::CreateStoragePod req;
  req.This = r_;
  req.Name = name;
  // The new object is a folder to the server as well; NewStoragePod makes a folder wrapper on the
  // returned reference and the pod forwards its operations to it.
  return detail::Made(c_, methods::CreateStoragePod(ctx, *c_, req), "CreateStoragePod", "StoragePod", &NewStoragePod);
}

errors::Result<std::shared_ptr<Task>> Folder::AddStandaloneHost(
    const Context& ctx, const oxtypes::HostConnectSpec& spec, bool add_connected,
    const std::optional<std::string>& license, const rt::Iface<oxtypes::ComputeResourceConfigSpec>& comp_res_spec) const {
  oxtypes::AddStandaloneHost_Task req;
  req.This = r_;
  req.Spec = spec;
  req.CompResSpec = comp_res_spec;
  req.AddConnected = add_connected;
  // Assigned only when the caller gave one, so that without a licence the field stays unset.
  if (license) req.License = *license;
  return detail::Started(c_, methods::AddStandaloneHost_Task(ctx, *c_, req), "AddStandaloneHost_Task");
}

errors::Result<std::shared_ptr<Task>> Folder::CreateVM(const Context& ctx, const oxtypes::VirtualMachineConfigSpec& config,
                                                       const ResourcePool& pool, const HostSystem* host) const {
  oxtypes::CreateVM_Task req;
  req.This = r_;
  req.Config = config;
  // The pool is a reference parameter because a machine cannot be created here without one; the
  // host is a pointer, and null leaves it out of the request.
  req.Pool = pool.Reference();
  req.Host = detail::RefOf(host);
  return detail::Started(c_, methods::CreateVM_Task(ctx, *c_, req), "CreateVM_Task");
}

errors::Result<std::shared_ptr<Task>> Folder::RegisterVM(const Context& ctx, std::string_view path, std::string_view name,
                                                         bool as_template, const ResourcePool* pool,
                                                         const HostSystem* host) const {
  oxtypes::RegisterVM_Task req;
  req.This = r_;
  req.Path = path;
  req.Name = name;
  req.AsTemplate = as_template;
  // In contrast to CreateVM the pool is optional too, so it goes through RefOf, which copes with
  // null, and not through Reference().
  req.Pool = detail::RefOf(pool);
  req.Host = detail::RefOf(host);
  return detail::Started(c_, methods::RegisterVM_Task(ctx, *c_, req), "RegisterVM_Task");
}

errors::Result<std::shared_ptr<Task>> Folder::CreateDVS(const Context& ctx, const oxtypes::DVSCreateSpec& spec) const {
  oxtypes::CreateDVS_Task req;
  req.This = r_;
  req.Spec = spec;
  return detail::Started(c_, methods::CreateDVS_Task(ctx, *c_, req), "CreateDVS_Task");
}

errors::Result<std::shared_ptr<Task>> Folder::MoveInto(const Context& ctx,
                                                       const rt::List<oxtypes::ManagedObjectReference>& list) const {
  oxtypes::MoveIntoFolder_Task req;
  req.This = r_;
  // The list is passed on as given. An empty one still makes a call, and it is up to the server
  // which objects may be moved here.
  req.List = list;
  return detail::Started(c_, methods::MoveIntoFolder_Task(ctx, *c_, req), "MoveIntoFolder_Task");
}

errors::Result<std::shared_ptr<oxtypes::PlaceVmsXClusterResult>> Folder::PlaceVmsXCluster(
    const Context& ctx, const oxtypes::PlaceVmsXClusterSpec& spec) const {
  oxtypes::PlaceVmsXCluster req;
  req.This = r_;
  req.PlacementSpec = spec;
  // The placement comes back in the reply itself, with no task to wait for. Value turns a missing
  // response into an error, so the result has to be tested before it is dereferenced below.
  auto result = detail::Value(methods::PlaceVmsXCluster(ctx, *c_, req), "PlaceVmsXCluster");
  if (!result) return errors::Fail(std::move(result.error()));
  // Moves the record into shared ownership instead of copying it; on success the pointer is never
  // null.
  return std::make_shared<oxtypes::PlaceVmsXClusterResult>(std::move(*result));
}

}  // namespace stratolink::object

/*
 * Turns each datastore operation of a host into one remote call. A method fills a request record,
 * puts the system's own reference r_ in This as the target, calls through the client c_ and passes
 * the outcome to a shared helper that shapes it. Made serves the creating calls, StatusOf the
 * removal, Value the queries and Started the call that begins a task. The methods are const and
 * share nothing but r_ and c_, so none of them depends on another having run first.
 */
#include "stratolink/object/host_datastore_system.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/CreateKelfsDatastore.gen.h"
#include "stratolink/oxla25/types/records/CreateKelfsDatastoreResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateLocalDatastore.gen.h"
#include "stratolink/oxla25/types/records/CreateLocalDatastoreResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateNasDatastore.gen.h"
#include "stratolink/oxla25/types/records/CreateNasDatastoreResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryAvailableDisksForKelfs.gen.h"
#include "stratolink/oxla25/types/records/QueryAvailableDisksForKelfsResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryKelfsDatastoreCreateOptions.gen.h"
#include "stratolink/oxla25/types/records/QueryKelfsDatastoreCreateOptionsResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveDatastore.gen.h"
#include "stratolink/oxla25/types/records/RemoveDatastoreResponse.gen.h"
#include "stratolink/oxla25/types/records/ResignatureUnresolvedKelfsVolume_Task.gen.h"
#include "stratolink/oxla25/types/records/ResignatureUnresolvedKelfsVolume_TaskResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;
using detail::Made;
using detail::Started;
using detail::StatusOf;
using detail::Value;

errors::Result<std::shared_ptr<Datastore>> HostDatastoreSystem::CreateLocalDatastore(
    const Context& ctx, std::string_view name, std::string_view path) const {
  oxtypes::CreateLocalDatastore req;
  req.This = r_;
  req.Name = name;
  req.Path = path;
  // The remote call is an argument, so it has finished before Made starts. Made also gets the
  // method's name, the kind "Datastore" and the factory for the wrapper.
  return Made(c_, methods::CreateLocalDatastore(ctx, *c_, req), "CreateLocalDatastore", "Datastore",
              &NewDatastore);
}

errors::Result<std::shared_ptr<Datastore>> HostDatastoreSystem::CreateNasDatastore(
    const Context& ctx, const oxtypes::HostNasVolumeSpec& spec) const {
  oxtypes::CreateNasDatastore req;
  req.This = r_;
  // The spec is passed on as given: nothing is checked or filled in here, so an unsuitable one is
  // left for the call itself to refuse.
  req.Spec = spec;
  return Made(c_, methods::CreateNasDatastore(ctx, *c_, req), "CreateNasDatastore", "Datastore", &NewDatastore);
}

errors::Result<std::shared_ptr<Datastore>> HostDatastoreSystem::CreateKelfsDatastore(
    const Context& ctx, const oxtypes::KelfsDatastoreCreateSpec& spec) const {
  oxtypes::CreateKelfsDatastore req;
  req.This = r_;
  req.Spec = spec;
  return Made(c_, methods::CreateKelfsDatastore(ctx, *c_, req), "CreateKelfsDatastore", "Datastore",
              &NewDatastore);
}

errors::Status HostDatastoreSystem::Remove(const Context& ctx, const Datastore& ds) const {
  oxtypes::RemoveDatastore req;
  req.This = r_;
  // Only the reference of ds is sent. The wrapper is const and stays as it was, so after a removal
  // it still names the datastore that is gone.
  req.Datastore = ds.Reference();
  return StatusOf(methods::RemoveDatastore(ctx, *c_, req));
}

errors::Result<rt::List<oxtypes::HostScsiDisk>> HostDatastoreSystem::QueryAvailableDisksForKelfs(
    const Context& ctx) const {
  oxtypes::QueryAvailableDisksForKelfs req;
  req.This = r_;
  return Value(methods::QueryAvailableDisksForKelfs(ctx, *c_, req), "QueryAvailableDisksForKelfs");
}

errors::Result<rt::List<oxtypes::KelfsDatastoreOption>>
HostDatastoreSystem::QueryKelfsDatastoreCreateOptions(const Context& ctx,
                                                      std::string_view device_path) const {
  oxtypes::QueryKelfsDatastoreCreateOptions req;
  req.This = r_;
  req.DevicePath = device_path;
  return Value(methods::QueryKelfsDatastoreCreateOptions(ctx, *c_, req),
               "QueryKelfsDatastoreCreateOptions");
}

errors::Result<std::shared_ptr<Task>> HostDatastoreSystem::ResignatureUnresolvedKelfsVolumes(
    const Context& ctx, const rt::List<std::string>& extent_device_paths) const {
  oxtypes::ResignatureUnresolvedKelfsVolume_Task req;
  req.This = r_;
  // All the paths travel in a single request and so come under one task. An empty list is not
  // caught here; it is sent like any other.
  req.ResolutionSpec.ExtentDevicePath = extent_device_paths;
  // Success means that the work was started, not that it is done: the caller has to follow the
  // returned Task to learn how it ended.
  return Started(c_, methods::ResignatureUnresolvedKelfsVolume_Task(ctx, *c_, req),
                 "ResignatureUnresolvedKelfsVolume_Task");
}

}  // namespace stratolink::object

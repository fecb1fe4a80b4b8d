/*
 * Queries, describes and deletes a storage cluster's objects, and changes a host's own part in the
 * cluster. Most operations are one request with the reply passed back. The exception is
 * updateVnic, which chains several steps: it reads the current port list, has StovraPortsWith work
 * out the new one, starts the change through Update and waits for that task. The read has to come
 * first, since the list sent replaces the one the host has.
 */
#include "stratolink/object/host_stovra_system.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/DeleteStovraObjects.gen.h"
#include "stratolink/oxla25/types/records/DeleteStovraObjectsResponse.gen.h"
#include "stratolink/oxla25/types/records/GetStovraObjExtAttrs.gen.h"
#include "stratolink/oxla25/types/records/GetStovraObjExtAttrsResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryStovraObjectUuidsByFilter.gen.h"
#include "stratolink/oxla25/types/records/QueryStovraObjectUuidsByFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateStovra_Task.gen.h"
#include "stratolink/oxla25/types/records/UpdateStovra_TaskResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;
using detail::Started;
using detail::Value;

// ---- The cluster's objects

errors::Result<rt::List<std::string>> HostStovraInternalSystem::QueryStovraObjectUuidsByFilter(
    const Context& ctx, const rt::List<std::string>& uuids, std::int32_t limit,
    std::int32_t version) const {
  oxtypes::QueryStovraObjectUuidsByFilter req;
  req.This = r_;
  req.Uuids = uuids;
  req.Limit = limit;
  req.Version = version;
  return Value(methods::QueryStovraObjectUuidsByFilter(ctx, *c_, req),
               "QueryStovraObjectUuidsByFilter");
}

errors::Result<StovraObjExtAttrsMap> HostStovraInternalSystem::GetStovraObjExtAttrs(
    const Context& ctx, const rt::List<std::string>& uuids) const {
  oxtypes::GetStovraObjExtAttrs req;
  req.This = r_;
  req.Uuids = uuids;
  // The reply is a single text covering the requested objects. Errors can therefore come from two
  // stages: the call, returned just below, and the decoding, whose result is returned as it is.
  auto text = Value(methods::GetStovraObjExtAttrs(ctx, *c_, req), "GetStovraObjExtAttrs");
  if (!text) return errors::Fail(std::move(text.error()));
  return DecodeStovraObjExtAttrs(*text);
}

errors::Result<rt::List<oxtypes::HostStovraInternalSystemDeleteStovraObjectsResult>>
HostStovraInternalSystem::DeleteStovraObjects(const Context& ctx,
                                              const rt::List<std::string>& uuids,
                                              const rt::Opt<bool>& force) const {
  oxtypes::DeleteStovraObjects req;
  req.This = r_;
  req.Uuids = uuids;
  // The optional is copied whole, so absent, false and true remain three different requests.
  req.Force = force;
  return Value(methods::DeleteStovraObjects(ctx, *c_, req), "DeleteStovraObjects");
}

// ---- The host's part in the cluster

errors::Result<std::shared_ptr<Task>> HostStovraSystem::Update(
    const Context& ctx, const oxtypes::StovraHostConfigInfo& config) const {
  oxtypes::UpdateStovra_Task req;
  req.This = r_;
  req.Config = config;
  return Started(c_, methods::UpdateStovra_Task(ctx, *c_, req), "UpdateStovra_Task");
}

namespace detail {

// Filtering before appending leaves at most one entry for the device, however many there were.
// With ports a, b, a and device a, enabling gives b, a and disabling gives b. Enabling a device
// already listed therefore moves it to the end and drops its earlier settings.
rt::List<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig> StovraPortsWith(
    const rt::List<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig>& ports,
    std::string_view device, bool enable) {
  // A new list is built and ports is left untouched, so updateVnic can assign the result to the
  // very field it passed in.
  rt::List<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig> out;
  for (const auto& p : ports)
    if (p.Device != device) out.push_back(p);
  if (enable) {
    oxtypes::StovraHostConfigInfoNetworkInfoPortConfig p;
    p.Device = device;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace detail

// No shortcut is taken when nothing would change: disabling a device that is not listed still
// sends the same ports back and waits for the task.
errors::Status HostStovraSystem::updateVnic(const Context& ctx, std::string_view device,
                                            bool enable) const {
  auto sys = detail::Read<mo::HostStovraSystem>(*this, ctx, "config.networkInfo.port");
  if (!sys) return errors::Fail(std::move(sys.error()));
  // Only the port list is read, so the update carries the network information alone; without it
  // the host's list is unknown, and an update would replace it.
  oxtypes::StovraHostConfigInfo config = std::move(sys->Config);
  // Has to come before the dereference below, and returns before Update, so no task is started.
  if (!config.NetworkInfo)
    return errors::Fail(errors::Errorf("{} config.networkInfo is nil", mo::Shown(r_)));
  config.NetworkInfo->Port = detail::StovraPortsWith(config.NetworkInfo->Port, device, enable);
  auto task = Update(ctx, config);
  if (!task) return errors::Fail(std::move(task.error()));
  // Update reports only whether the task started. Waiting makes the returned status that of the
  // finished change.
  return (*task)->Wait(ctx);
}

}  // namespace stratolink::object

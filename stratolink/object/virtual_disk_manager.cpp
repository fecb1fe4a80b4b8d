/*
 * Each operation here becomes one request record that is sent through the wrapper's client. A
 * method first checks with Named that the manager's reference is set, then fills a request (mostly
 * through OnDisk or FromTo), sends it with c_ and hands the reply to a helper that turns it into a
 * Task, a status or a plain value. Most calls go through the generated methods; the child disk and
 * disk information calls use internal records instead. The methods are const and share only the
 * client c_ and the reference r_, so one call leaves nothing behind for the next.
 */
#include "stratolink/object/virtual_disk_manager.h"

#include <utility>

#include "stratolink/internal/records.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/records.gen.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/call.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/CopyVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/CopyVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/DeleteVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/DeleteVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ExtendVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/ExtendVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/InflateVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/InflateVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MoveVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/MoveVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryVirtualDiskUuid.gen.h"
#include "stratolink/oxla25/types/records/QueryVirtualDiskUuidResponse.gen.h"
#include "stratolink/oxla25/types/records/SetVirtualDiskUuid.gen.h"
#include "stratolink/oxla25/types/records/SetVirtualDiskUuidResponse.gen.h"
#include "stratolink/oxla25/types/records/ShrinkVirtualDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/ShrinkVirtualDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/task/task.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;
namespace soap = ::stratolink::oxla25::soap;

namespace {

/// The error of every operation of a manager the service content does not name.
errors::Status Named(const oxtypes::ManagedObjectReference& self) {
  // The text is the tail of the message the caller sees: with an empty reference it reads "the
  // service content names no virtual disk manager".
  return detail::Named(self, "virtual disk manager");
}

/// A request on one disk: the manager, the disk's name and its datacenter.
template <class Req>
Req OnDisk(const oxtypes::ManagedObjectReference& self, std::string_view name,
           const Datacenter* dc) {
  // Works for any record with fields This, Name and Datacenter, generated or internal. What a
  // method needs beyond these three it sets on the returned record.
  Req req;
  req.This = self;
  req.Name = name;
  // A null dc gives no reference, and the encoder then writes no datacenter element at all rather
  // than an empty one.
  req.Datacenter = detail::RefOf(dc);
  return req;
}

/// A request from one disk to another, with the force flag always sent.
template <class Req>
Req FromTo(const oxtypes::ManagedObjectReference& self, std::string_view source_name,
           const Datacenter* source_dc, std::string_view dest_name, const Datacenter* dest_dc,
           bool force) {
  // Source and destination each bring their own datacenter, so either can be null without the
  // other: a copy with only dest_dc set sends destDatacenter and no sourceDatacenter.
  Req req;
  req.This = self;
  req.SourceName = source_name;
  req.SourceDatacenter = detail::RefOf(source_dc);
  req.DestName = dest_name;
  req.DestDatacenter = detail::RefOf(dest_dc);
  // Force is an optional field, so the flag is wrapped to make it present. A false therefore goes
  // out as <force>false</force> instead of being dropped.
  req.Force = oxtypes::NewBool(force);
  return req;
}

/// The package's stub of CreateChildDisk_Task: the reply's response counts in either name space,
/// the published one's first; none when it holds neither.
errors::Result<rt::Opt<createChildDiskTaskResponse>> createChildDiskTask(
    const Context& ctx, soap::RoundTripper& r, const createChildDiskTaskRequest& req) {
  // One body type serves both directions: `in` carries the request and `out` receives the reply. A
  // failed round trip, a server fault included, returns before either response field is looked at.
  createChildDiskTaskBody in, out;
  if (auto st = methods::RoundTripBodies(ctx, r, soap::Body::Of(in), in.Req.data(), &req,
                                         soap::Body::Of(out));
      !st)
    return errors::Fail(std::move(st.error()));
  // This order decides a reply that holds both responses: with task-2 in the published name space
  // and task-9 in the internal one, the caller gets task-2.
  if (out.Res) return std::move(out.Res);
  // May be empty too. That is not an error at this level; detail::Started turns it into "the reply
  // holds no result" in CreateChildDisk.
  return std::move(out.InternalRes);
}

}  // namespace

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::CreateVirtualDisk(
    const Context& ctx, std::string_view name, const Datacenter* dc,
    const rt::Iface<oxtypes::VirtualDiskSpec>& spec) const {
  // Every operation starts with this check, ahead of building the request, so a manager without a
  // reference fails here and nothing is sent.
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::CreateVirtualDisk_Task>(r_, name, dc);
  // The spec is held through an interface, so a derived record such as FileBackedVirtualDiskSpec
  // keeps its own type and fields, and the encoder marks the element with that type's name.
  req.Spec = spec;
  // Started makes the Task from the returned reference. The method name is passed for its error
  // text, as in "DeleteVirtualDisk_Task: the reply holds no result", so it should match the call
  // made.
  return detail::Started(c_, methods::CreateVirtualDisk_Task(ctx, *c_, req),
                         "CreateVirtualDisk_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::CopyVirtualDisk(
    const Context& ctx, std::string_view source_name, const Datacenter* source_dc,
    std::string_view dest_name, const Datacenter* dest_dc,
    const rt::Iface<oxtypes::VirtualDiskSpec>& spec, bool force) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req =
      FromTo<oxtypes::CopyVirtualDisk_Task>(r_, source_name, source_dc, dest_name, dest_dc, force);
  // FromTo does not know this field, as a move has none. An empty spec leaves the element out of
  // the request.
  req.DestSpec = spec;
  return detail::Started(c_, methods::CopyVirtualDisk_Task(ctx, *c_, req), "CopyVirtualDisk_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::MoveVirtualDisk(
    const Context& ctx, std::string_view source_name, const Datacenter* source_dc,
    std::string_view dest_name, const Datacenter* dest_dc, bool force) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  // FromTo fills everything a move sends; the record's other fields stay at their defaults.
  auto req =
      FromTo<oxtypes::MoveVirtualDisk_Task>(r_, source_name, source_dc, dest_name, dest_dc, force);
  return detail::Started(c_, methods::MoveVirtualDisk_Task(ctx, *c_, req), "MoveVirtualDisk_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::ExtendVirtualDisk(
    const Context& ctx, std::string_view name, const Datacenter* dc, std::int64_t capacity_kb,
    std::optional<bool> eager_zero) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::ExtendVirtualDisk_Task>(r_, name, dc);
  // Counted in kilobytes and passed on unchecked: 8 << 20 goes out as 8388608, which is 8 GiB.
  req.NewCapacityKb = capacity_kb;
  // The test is for presence, not for the value: nullopt sends no eagerZero, while false enters
  // the branch and is sent as false.
  if (eager_zero) req.EagerZero = *eager_zero;
  return detail::Started(c_, methods::ExtendVirtualDisk_Task(ctx, *c_, req),
                         "ExtendVirtualDisk_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::DeleteVirtualDisk(
    const Context& ctx, std::string_view name, const Datacenter* dc) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::DeleteVirtualDisk_Task>(r_, name, dc);
  return detail::Started(c_, methods::DeleteVirtualDisk_Task(ctx, *c_, req),
                         "DeleteVirtualDisk_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::InflateVirtualDisk(
    const Context& ctx, std::string_view name, const Datacenter* dc) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::InflateVirtualDisk_Task>(r_, name, dc);
  return detail::Started(c_, methods::InflateVirtualDisk_Task(ctx, *c_, req),
                         "InflateVirtualDisk_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::ShrinkVirtualDisk(
    const Context& ctx, std::string_view name, const Datacenter* dc,
    std::optional<bool> copy) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::ShrinkVirtualDisk_Task>(r_, name, dc);
  // As with eager_zero, nullopt leaves the element out and an explicit false is sent.
  if (copy) req.Copy = *copy;
  return detail::Started(c_, methods::ShrinkVirtualDisk_Task(ctx, *c_, req),
                         "ShrinkVirtualDisk_Task");
}

errors::Result<std::string> VirtualDiskManager::QueryVirtualDiskUuid(const Context& ctx,
                                                                     std::string_view name,
                                                                     const Datacenter* dc) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::QueryVirtualDiskUuid>(r_, name, dc);
  // There is no task for this call; the UUID comes straight from the reply.
  auto res = methods::QueryVirtualDiskUuid(ctx, *c_, req);
  if (!res) return errors::Fail(std::move(res.error()));
  // Two layers are opened in turn: the Result above tells whether the call failed, the optional
  // here whether the reply had a response record. A missing record gives an empty string, so
  // callers should test for empty as well as for an error.
  if (!*res) return std::string();
  return std::move((*res)->Returnval);
}

errors::Status VirtualDiskManager::SetVirtualDiskUuid(const Context& ctx, std::string_view name,
                                                      const Datacenter* dc,
                                                      std::string_view uuid) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<oxtypes::SetVirtualDiskUuid>(r_, name, dc);
  req.Uuid = uuid;
  // The response carries nothing the caller needs, so only success or the error is kept.
  return detail::StatusOf(methods::SetVirtualDiskUuid(ctx, *c_, req));
}

errors::Result<std::vector<internal::VirtualDiskInfo>> VirtualDiskManager::QueryVirtualDiskInfo(
    const Context& ctx, std::string_view name, const Datacenter* dc, bool include_parents) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  auto req = OnDisk<internal::QueryVirtualDiskInfoTaskRequest>(r_, name, dc);
  // A plain bool, so false is written out as well.
  req.IncludeParents = include_parents;
  // Starts like the other task operations, but the Task stays local: the caller gets the finished
  // list and never sees the task.
  auto task = detail::Started(c_, internal::QueryVirtualDiskInfoTask(ctx, *c_, req),
                              "QueryVirtualDiskInfo_Task");
  if (!task) return errors::Fail(std::move(task.error()));
  // Blocks until the task ends. The same ctx covers both the starting call and this wait.
  auto done = (*task)->WaitForResult(ctx);
  // Set when the task itself failed, although starting it went well; the error then carries the
  // server's message, such as "File [ds1] vm/disk.vmdk was not found".
  if (done.Err) return errors::Fail(std::move(*done.Err));
  // Info is checked before it is followed. As gives null both for an absent result and for one of
  // another type, such as a bare string, so the two end in the same error.
  const auto* list = done.Info ? done.Info->Result.As<internal::ArrayOfVirtualDiskInfo>() : nullptr;
  // An empty list is not this case: it has the right type, passes the check and returns an empty
  // vector without an error.
  if (list == nullptr)
    return errors::Fail(
        errors::New("QueryVirtualDiskInfo_Task: the task's result is no disk information"));
  // Copied, because list points into done.Info, which is local to this call.
  return std::vector<internal::VirtualDiskInfo>(list->VirtualDiskInfo.begin(),
                                                list->VirtualDiskInfo.end());
}

errors::Result<std::shared_ptr<Task>> VirtualDiskManager::CreateChildDisk(
    const Context& ctx, std::string_view parent_name, const Datacenter* parent_dc,
    std::string_view child_name, const Datacenter* child_dc, bool linked_clone) const {
  if (auto st = Named(r_); !st) return errors::Fail(std::move(st.error()));
  // Filled by hand, since the record names its disks as child and parent and has no force flag, so
  // neither OnDisk nor FromTo fits.
  createChildDiskTaskRequest req;
  req.This = r_;
  req.ChildName = child_name;
  req.ParentName = parent_name;
  // The order of these assignments does not matter: the encoder writes the fields in the record's
  // order, child before parent and isLinkedClone last.
  req.IsLinkedClone = linked_clone;
  req.ChildDatacenter = detail::RefOf(child_dc);
  req.ParentDatacenter = detail::RefOf(parent_dc);
  return detail::Started(c_, createChildDiskTask(ctx, *c_, req), "CreateChildDisk_Task");
}

}  // namespace stratolink::object

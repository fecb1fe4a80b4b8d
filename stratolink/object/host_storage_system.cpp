/*
 * Turns operations on a host's disks, partitions and volumes into one request each, addressed by
 * r_ and sent over c_. The reply takes one of three ways back: StatusOf where only success
 * matters, Value where the host returns data, and Started where it returns a task. For the last
 * group a good result means only that the work has begun, and the caller has to wait on the task
 * to learn how it ended. No method calls another or stores anything, so the order of a rescan, a
 * query and a change is up to the caller.
 */
#include "stratolink/object/host_storage_system.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/AttachScsiLun.gen.h"
#include "stratolink/oxla25/types/records/AttachScsiLunResponse.gen.h"
#include "stratolink/oxla25/types/records/ComputeDiskPartitionInfo.gen.h"
#include "stratolink/oxla25/types/records/ComputeDiskPartitionInfoResponse.gen.h"
#include "stratolink/oxla25/types/records/MarkAsLocal_Task.gen.h"
#include "stratolink/oxla25/types/records/MarkAsLocal_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MarkAsNonLocal_Task.gen.h"
#include "stratolink/oxla25/types/records/MarkAsNonLocal_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MarkAsNonSsd_Task.gen.h"
#include "stratolink/oxla25/types/records/MarkAsNonSsd_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MarkAsSsd_Task.gen.h"
#include "stratolink/oxla25/types/records/MarkAsSsd_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryUnresolvedKelfsVolume.gen.h"
#include "stratolink/oxla25/types/records/QueryUnresolvedKelfsVolumeResponse.gen.h"
#include "stratolink/oxla25/types/records/RefreshStorageSystem.gen.h"
#include "stratolink/oxla25/types/records/RefreshStorageSystemResponse.gen.h"
#include "stratolink/oxla25/types/records/RescanAllHba.gen.h"
#include "stratolink/oxla25/types/records/RescanAllHbaResponse.gen.h"
#include "stratolink/oxla25/types/records/RescanKelfs.gen.h"
#include "stratolink/oxla25/types/records/RescanKelfsResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveDiskPartitionInfo.gen.h"
#include "stratolink/oxla25/types/records/RetrieveDiskPartitionInfoResponse.gen.h"
#include "stratolink/oxla25/types/records/UnmountKelfsVolume.gen.h"
#include "stratolink/oxla25/types/records/UnmountKelfsVolumeResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateDiskPartitions.gen.h"
#include "stratolink/oxla25/types/records/UpdateDiskPartitionsResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;
using detail::Started;
using detail::StatusOf;
using detail::Value;

// Asks about one device although both the request and the reply are lists, and so has to unwrap
// the answer. A failed call and an empty answer are separate errors.
errors::Result<oxtypes::HostDiskPartitionInfo> HostStorageSystem::RetrieveDiskPartitionInfo(
    const Context& ctx, std::string_view device_path) const {
  oxtypes::RetrieveDiskPartitionInfo req;
  req.This = r_;
  // DevicePath is a list in this request, unlike in the two partition requests below, so the one
  // path is wrapped: "/dev/a" is sent as a list holding just "/dev/a". The view is turned into a
  // string explicitly because a string is not built from a view implicitly.
  req.DevicePath = {std::string(device_path)};
  auto info = Value(methods::RetrieveDiskPartitionInfo(ctx, *c_, req), "RetrieveDiskPartitionInfo");
  if (!info) return errors::Fail(std::move(info.error()));
  // An empty list is a successful reply, so the error test above does not catch it. Without this
  // test the index below would reach past the end.
  if (info->empty()) return errors::Fail(errors::New("no partition info"));
  // Were the host to send two entries, the first would be returned and the second dropped.
  return std::move((*info)[0]);
}

// Asks what a layout would come to, and the answer is only returned. Writing is left to
// UpdateDiskPartitionInfo, which takes a HostDiskPartitionSpec, so this result cannot be passed to
// it directly.
errors::Result<oxtypes::HostDiskPartitionInfo> HostStorageSystem::ComputeDiskPartitionInfo(
    const Context& ctx, std::string_view device_path,
    const oxtypes::HostDiskPartitionLayout& layout) const {
  oxtypes::ComputeDiskPartitionInfo req;
  req.This = r_;
  req.DevicePath = device_path;
  req.Layout = layout;
  return Value(methods::ComputeDiskPartitionInfo(ctx, *c_, req), "ComputeDiskPartitionInfo");
}

// The existing table is not read or merged in here, so the spec must already hold everything the
// caller wants to send. RetrieveDiskPartitionInfo gives the present state to start from.
errors::Status HostStorageSystem::UpdateDiskPartitionInfo(
    const Context& ctx, std::string_view device_path,
    const oxtypes::HostDiskPartitionSpec& spec) const {
  oxtypes::UpdateDiskPartitions req;
  req.This = r_;
  req.DevicePath = device_path;
  req.Spec = spec;
  return StatusOf(methods::UpdateDiskPartitions(ctx, *c_, req));
}

// This rescan, Refresh and RescanKelfs are three independent requests and none triggers another
// from here. A caller who needs more than one must issue each and check each status.
errors::Status HostStorageSystem::RescanAllHba(const Context& ctx) const {
  oxtypes::RescanAllHba req;
  req.This = r_;
  return StatusOf(methods::RescanAllHba(ctx, *c_, req));
}

errors::Status HostStorageSystem::Refresh(const Context& ctx) const {
  oxtypes::RefreshStorageSystem req;
  req.This = r_;
  return StatusOf(methods::RefreshStorageSystem(ctx, *c_, req));
}

errors::Status HostStorageSystem::RescanKelfs(const Context& ctx) const {
  oxtypes::RescanKelfs req;
  req.This = r_;
  return StatusOf(methods::RescanKelfs(ctx, *c_, req));
}

// An error here means that the task could not be started. A failure while the disk is being marked
// shows up only when the caller waits on the returned task.
errors::Result<std::shared_ptr<Task>> HostStorageSystem::MarkAsSsd(const Context& ctx,
                                                                   std::string_view uuid) const {
  oxtypes::MarkAsSsd_Task req;
  req.This = r_;
  req.ScsiDiskUuid = uuid;
  // Started gets c_ itself besides the reply, because the Task it returns is later waited on with
  // nothing but a context and so needs its client from here.
  return Started(c_, methods::MarkAsSsd_Task(ctx, *c_, req), "MarkAsSsd_Task");
}

// The opposite of MarkAsSsd is a separate request, not a flag on the same one. The local and
// non-local pair below is built the same way.
errors::Result<std::shared_ptr<Task>> HostStorageSystem::MarkAsNonSsd(const Context& ctx,
                                                                      std::string_view uuid) const {
  oxtypes::MarkAsNonSsd_Task req;
  req.This = r_;
  req.ScsiDiskUuid = uuid;
  return Started(c_, methods::MarkAsNonSsd_Task(ctx, *c_, req), "MarkAsNonSsd_Task");
}

errors::Result<std::shared_ptr<Task>> HostStorageSystem::MarkAsLocal(const Context& ctx,
                                                                     std::string_view uuid) const {
  oxtypes::MarkAsLocal_Task req;
  req.This = r_;
  req.ScsiDiskUuid = uuid;
  return Started(c_, methods::MarkAsLocal_Task(ctx, *c_, req), "MarkAsLocal_Task");
}

errors::Result<std::shared_ptr<Task>> HostStorageSystem::MarkAsNonLocal(
    const Context& ctx, std::string_view uuid) const {
  oxtypes::MarkAsNonLocal_Task req;
  req.This = r_;
  req.ScsiDiskUuid = uuid;
  return Started(c_, methods::MarkAsNonLocal_Task(ctx, *c_, req), "MarkAsNonLocal_Task");
}

// Here the identifier goes into LunUuid, not ScsiDiskUuid as in the marking methods. The answer is
// a plain status, so there is no task to wait on.
errors::Status HostStorageSystem::AttachScsiLun(const Context& ctx, std::string_view uuid) const {
  oxtypes::AttachScsiLun req;
  req.This = r_;
  req.LunUuid = uuid;
  return StatusOf(methods::AttachScsiLun(ctx, *c_, req));
}

// An empty list is passed on as success, unlike in RetrieveDiskPartitionInfo, where the caller
// asked about one particular device and expects an answer for it.
errors::Result<rt::List<oxtypes::HostUnresolvedKelfsVolume>>
HostStorageSystem::QueryUnresolvedKelfsVolumes(const Context& ctx) const {
  oxtypes::QueryUnresolvedKelfsVolume req;
  req.This = r_;
  return Value(methods::QueryUnresolvedKelfsVolume(ctx, *c_, req), "QueryUnresolvedKelfsVolume");
}

// The uuid names a volume here, not a disk or a LUN as in the methods above. All of them are plain
// text, so a mix-up is not noticed before the host sees it.
errors::Status HostStorageSystem::UnmountKelfsVolume(const Context& ctx,
                                                     std::string_view uuid) const {
  oxtypes::UnmountKelfsVolume req;
  req.This = r_;
  req.KelfsUuid = uuid;
  return StatusOf(methods::UnmountKelfsVolume(ctx, *c_, req));
}

}  // namespace stratolink::object

/*
 * Reads a virtual machine's properties and calls the server's methods on it, with the client c_
 * and the machine's reference r_. The reads fetch a single property path through detail::Read and
 * pick the value out of the returned record. The other methods fill a request and pass the reply
 * to a helper: Started for a task, StatusOf for success or error, Value for returned data and
 * Leased for an export lease. Tasks are handed back without being waited for, so a good result
 * from such a method means that the work was started, not that it is done. Nothing is cached
 * between calls.
 */
#include "stratolink/object/virtual_machine.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/environment_browser.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/AcquireTicket.gen.h"
#include "stratolink/oxla25/types/records/AcquireTicketResponse.gen.h"
#include "stratolink/oxla25/types/records/AnswerVM.gen.h"
#include "stratolink/oxla25/types/records/AnswerVMResponse.gen.h"
#include "stratolink/oxla25/types/records/CloneVM_Task.gen.h"
#include "stratolink/oxla25/types/records/CloneVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CustomizeVM_Task.gen.h"
#include "stratolink/oxla25/types/records/CustomizeVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ExportSnapshot.gen.h"
#include "stratolink/oxla25/types/records/ExportSnapshotResponse.gen.h"
#include "stratolink/oxla25/types/records/ExportVm.gen.h"
#include "stratolink/oxla25/types/records/ExportVmResponse.gen.h"
#include "stratolink/oxla25/types/records/InstantClone_Task.gen.h"
#include "stratolink/oxla25/types/records/InstantClone_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MarkAsTemplate.gen.h"
#include "stratolink/oxla25/types/records/MarkAsTemplateResponse.gen.h"
#include "stratolink/oxla25/types/records/MarkAsVirtualMachine.gen.h"
#include "stratolink/oxla25/types/records/MarkAsVirtualMachineResponse.gen.h"
#include "stratolink/oxla25/types/records/MigrateVM_Task.gen.h"
#include "stratolink/oxla25/types/records/MigrateVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/MountToolsInstaller.gen.h"
#include "stratolink/oxla25/types/records/MountToolsInstallerResponse.gen.h"
#include "stratolink/oxla25/types/records/PowerOffVM_Task.gen.h"
#include "stratolink/oxla25/types/records/PowerOffVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_Task.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PromoteDisks_Task.gen.h"
#include "stratolink/oxla25/types/records/PromoteDisks_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PutUsbScanCodes.gen.h"
#include "stratolink/oxla25/types/records/PutUsbScanCodesResponse.gen.h"
#include "stratolink/oxla25/types/records/RebootGuest.gen.h"
#include "stratolink/oxla25/types/records/RebootGuestResponse.gen.h"
#include "stratolink/oxla25/types/records/ReconfigVM_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconfigVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RefreshStorageInfo.gen.h"
#include "stratolink/oxla25/types/records/RefreshStorageInfoResponse.gen.h"
#include "stratolink/oxla25/types/records/RelocateVM_Task.gen.h"
#include "stratolink/oxla25/types/records/RelocateVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ResetVM_Task.gen.h"
#include "stratolink/oxla25/types/records/ResetVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ShutdownGuest.gen.h"
#include "stratolink/oxla25/types/records/ShutdownGuestResponse.gen.h"
#include "stratolink/oxla25/types/records/StandbyGuest.gen.h"
#include "stratolink/oxla25/types/records/StandbyGuestResponse.gen.h"
#include "stratolink/oxla25/types/records/SuspendVM_Task.gen.h"
#include "stratolink/oxla25/types/records/SuspendVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/UnmountToolsInstaller.gen.h"
#include "stratolink/oxla25/types/records/UnmountToolsInstallerResponse.gen.h"
#include "stratolink/oxla25/types/records/UnregisterVM.gen.h"
#include "stratolink/oxla25/types/records/UnregisterVMResponse.gen.h"
#include "stratolink/oxla25/types/records/UpgradeTools_Task.gen.h"
#include "stratolink/oxla25/types/records/UpgradeTools_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/UpgradeVM_Task.gen.h"
#include "stratolink/oxla25/types/records/UpgradeVM_TaskResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;

errors::Result<oxtypes::VirtualMachinePowerState> VirtualMachine::PowerState(
    const Context& ctx) const {
  // Only this one path is asked for, so no other field of vm is filled from the server.
  // Need::kValues goes with the reads that use the value without a check of their own; the reads
  // that leave it out test for absence themselves.
  auto vm = detail::Read<mo::VirtualMachine>(*this, ctx, "summary.runtime.powerState", detail::Need::kValues);
  if (!vm) return errors::Fail(std::move(vm.error()));
  return std::move(vm->Summary.Runtime.PowerState);
}

errors::Result<bool> VirtualMachine::IsTemplate(const Context& ctx) const {
  auto vm = detail::Read<mo::VirtualMachine>(*this, ctx, "summary.config.template", detail::Need::kValues);
  if (!vm) return errors::Fail(std::move(vm.error()));
  // The path read and the field returned must name the same property; changing just one of them
  // would return a default.
  return vm->Summary.Config.Template;
}

errors::Result<std::shared_ptr<EnvironmentBrowser>> VirtualMachine::EnvironmentBrowser(
    const Context& ctx) const {
  // The second text is the type of the reference found at that path. The reads that end in a
  // wrapper object pass it; those for plain values give the path alone.
  auto vm = detail::Read<mo::VirtualMachine>(
      *this, ctx, {"environmentBrowser", "EnvironmentBrowser"}, detail::Need::kValues);
  if (!vm) return errors::Fail(std::move(vm.error()));
  // The new wrapper shares this machine's client, so its calls go over the same connection.
  return NewEnvironmentBrowser(c_, vm->EnvironmentBrowser);
}

errors::Result<std::shared_ptr<HostSystem>> VirtualMachine::HostSystem(const Context& ctx) const {
  // Read without Need::kValues, because a machine may have no host. That case reaches the check
  // below and gets its own message, apart from a failed read.
  auto vm = detail::Read<mo::VirtualMachine>(*this, ctx, {"summary.runtime.host", "HostSystem"});
  if (!vm) return errors::Fail(std::move(vm.error()));
  if (!vm->Summary.Runtime.Host) return errors::Fail(errors::New("VM doesn't have a HostSystem"));
  return NewHostSystem(c_, *vm->Summary.Runtime.Host);
}

errors::Result<std::shared_ptr<ResourcePool>> VirtualMachine::ResourcePool(
    const Context& ctx) const {
  // Follows the pattern of HostSystem: an absent pool is reported as an error here, so the
  // reference is followed only when it is there.
  auto vm = detail::Read<mo::VirtualMachine>(*this, ctx, {"resourcePool", "ResourcePool"});
  if (!vm) return errors::Fail(std::move(vm.error()));
  if (!vm->ResourcePool) return errors::Fail(errors::New("VM doesn't have a resourcePool"));
  return NewResourcePool(c_, *vm->ResourcePool);
}

errors::Result<bool> VirtualMachine::IsToolsRunning(const Context& ctx) const {
  // The guest part of the record may be missing, which the return below allows for.
  auto vm = detail::Read<mo::VirtualMachine>(*this, ctx, "guest.toolsRunningStatus");
  if (!vm) return errors::Fail(std::move(vm.error()));
  // Missing guest information counts as "not running" and is no error. Only the exact text
  // "guestToolsRunning" gives true; every other status gives false.
  return vm->Guest && vm->Guest->ToolsRunningStatus == "guestToolsRunning";
}

// Returns a plain string, so a failed read and a machine without a config both come back as empty.
// A caller that must tell the two apart cannot do so from this result.
std::string VirtualMachine::UUID(const Context& ctx) const {
  auto vm = detail::Read<mo::VirtualMachine>(*this, ctx, "config.uuid");
  if (!vm || !vm->Config) return {};
  return std::move(vm->Config->Uuid);
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::PowerOn(const Context& ctx) const {
  // Only the machine's reference is set; the request's other fields keep their defaults.
  oxtypes::PowerOnVM_Task req;
  req.This = r_;
  return detail::Started(c_, methods::PowerOnVM_Task(ctx, *c_, req), "PowerOnVM_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::PowerOff(const Context& ctx) const {
  // The braces build the request in place and r_ fills its first field, the object the call is
  // made on. The other calls that need nothing but the machine use the same short form.
  return detail::Started(c_, methods::PowerOffVM_Task(ctx, *c_, {r_}), "PowerOffVM_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Reset(const Context& ctx) const {
  return detail::Started(c_, methods::ResetVM_Task(ctx, *c_, {r_}), "ResetVM_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Suspend(const Context& ctx) const {
  return detail::Started(c_, methods::SuspendVM_Task(ctx, *c_, {r_}), "SuspendVM_Task");
}

errors::Status VirtualMachine::ShutdownGuest(const Context& ctx) const {
  // Unlike PowerOff this yields no task to wait on. Success says that the call returned without an
  // error; whether the guest has stopped must be read separately, for instance with PowerState.
  return detail::StatusOf(methods::ShutdownGuest(ctx, *c_, {r_}));
}

errors::Status VirtualMachine::StandbyGuest(const Context& ctx) const {
  // A status only, as for ShutdownGuest: there is no task that would tell when the guest is in
  // standby.
  return detail::StatusOf(methods::StandbyGuest(ctx, *c_, {r_}));
}

errors::Status VirtualMachine::RebootGuest(const Context& ctx) const {
  // Differs from Reset in what comes back: Reset returns a task that can be waited for, this just
  // the outcome of the call.
  return detail::StatusOf(methods::RebootGuest(ctx, *c_, {r_}));
}

errors::Result<std::int32_t> VirtualMachine::PutUsbScanCodes(
    const Context& ctx, const oxtypes::UsbScanCodeSpec& spec) const {
  oxtypes::PutUsbScanCodes req;
  req.This = r_;
  req.Spec = spec;
  // Value takes the returned data out of the response. The method name is there for the error when
  // the reply holds none.
  auto res = detail::Value(methods::PutUsbScanCodes(ctx, *c_, req), "PutUsbScanCodes");
  if (!res) return errors::Fail(std::move(res.error()));
  return *res;
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Clone(
    const Context& ctx, const Folder& folder, std::string_view name,
    const oxtypes::VirtualMachineCloneSpec& spec) const {
  oxtypes::CloneVM_Task req;
  req.This = r_;
  // The folder is a reference parameter and so always present; its reference is set directly,
  // without the null handling of RefOf.
  req.Folder = folder.Reference();
  req.Name = name;
  req.Spec = spec;
  // The task belongs to the cloning. The new machine is not returned here; the caller has to
  // follow the task for it.
  return detail::Started(c_, methods::CloneVM_Task(ctx, *c_, req), "CloneVM_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::InstantClone(
    const Context& ctx, const oxtypes::VirtualMachineInstantCloneSpec& spec) const {
  oxtypes::InstantClone_Task req;
  req.This = r_;
  // The spec is all that is sent besides the source machine: unlike Clone, there is no separate
  // folder or name argument.
  req.Spec = spec;
  return detail::Started(c_, methods::InstantClone_Task(ctx, *c_, req), "InstantClone_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Customize(
    const Context& ctx, const oxtypes::CustomizationSpec& spec) const {
  oxtypes::CustomizeVM_Task req;
  req.This = r_;
  // The spec is passed on as given, with no check here; objections to it can only come from the
  // server, in the call or in the task.
  req.Spec = spec;
  return detail::Started(c_, methods::CustomizeVM_Task(ctx, *c_, req), "CustomizeVM_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Relocate(
    const Context& ctx, const oxtypes::VirtualMachineRelocateSpec& spec,
    const oxtypes::VirtualMachineMovePriority& priority) const {
  oxtypes::RelocateVM_Task req;
  req.This = r_;
  req.Spec = spec;
  // Sent as the caller gave it; no default priority is chosen here.
  req.Priority = priority;
  return detail::Started(c_, methods::RelocateVM_Task(ctx, *c_, req), "RelocateVM_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Reconfigure(
    const Context& ctx, const oxtypes::VirtualMachineConfigSpec& spec) const {
  oxtypes::ReconfigVM_Task req;
  req.This = r_;
  // The spec describes the changes wanted. This method neither reads the current configuration nor
  // merges anything into the spec.
  req.Spec = spec;
  return detail::Started(c_, methods::ReconfigVM_Task(ctx, *c_, req), "ReconfigVM_Task");
}

errors::Status VirtualMachine::RefreshStorageInfo(const Context& ctx) const {
  // Returns no storage data; the figures have to be read separately afterwards.
  return detail::StatusOf(methods::RefreshStorageInfo(ctx, *c_, {r_}));
}

errors::Status VirtualMachine::Answer(const Context& ctx, std::string_view question_id,
                                      std::string_view answer_choice) const {
  oxtypes::AnswerVM req;
  req.This = r_;
  // Both texts are sent unaltered. Nothing here looks up the pending question or its choices, so
  // the caller must already have them.
  req.QuestionId = question_id;
  req.AnswerChoice = answer_choice;
  return detail::StatusOf(methods::AnswerVM(ctx, *c_, req));
}

errors::Result<std::shared_ptr<oxtypes::VirtualMachineTicket>> VirtualMachine::AcquireTicket(
    const Context& ctx, std::string_view ticket_type) const {
  oxtypes::AcquireTicket req;
  req.This = r_;
  // The type is passed on as text without being checked against a list of known kinds.
  req.TicketType = ticket_type;
  auto res = detail::Value(methods::AcquireTicket(ctx, *c_, req), "AcquireTicket");
  if (!res) return errors::Fail(std::move(res.error()));
  // The ticket is moved out of the local result into shared ownership. On success the pointer is
  // therefore never null; a missing ticket has already returned as an error above.
  return std::make_shared<oxtypes::VirtualMachineTicket>(std::move(*res));
}

errors::Status VirtualMachine::MarkAsTemplate(const Context& ctx) const {
  // Needs no placement, whereas the way back through MarkAsVirtualMachine requires a resource
  // pool.
  return detail::StatusOf(methods::MarkAsTemplate(ctx, *c_, {r_}));
}

// The parameter types are written with object:: because inside the class the plain names
// ResourcePool and HostSystem mean the member functions. The pool is required and so a reference;
// the host is optional and so a pointer.
errors::Status VirtualMachine::MarkAsVirtualMachine(const Context& ctx,
                                                    const object::ResourcePool& pool,
                                                    const object::HostSystem* host) const {
  oxtypes::MarkAsVirtualMachine req;
  req.This = r_;
  req.Pool = pool.Reference();
  // A null host gives no reference, so the request goes out without one.
  req.Host = detail::RefOf(host);
  return detail::StatusOf(methods::MarkAsVirtualMachine(ctx, *c_, req));
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::Migrate(
    const Context& ctx, const object::ResourcePool* pool, const object::HostSystem* host,
    const oxtypes::VirtualMachineMovePriority& priority,
    const oxtypes::VirtualMachinePowerState& state) const {
  oxtypes::MigrateVM_Task req;
  req.This = r_;
  // Pool and host are independent of each other and either may be null. Both null is not refused
  // here, so the request would then name no target.
  req.Pool = detail::RefOf(pool);
  req.Host = detail::RefOf(host);
  req.Priority = priority;
  // Handed over as given. The machine's present power state is not read or compared.
  req.State = state;
  return detail::Started(c_, methods::MigrateVM_Task(ctx, *c_, req), "MigrateVM_Task");
}

errors::Status VirtualMachine::Unregister(const Context& ctx) const {
  // Acts on the server's record of the machine. This wrapper still holds the reference afterwards,
  // so later calls through it go out with a reference the server has dropped.
  return detail::StatusOf(methods::UnregisterVM(ctx, *c_, {r_}));
}

errors::Status VirtualMachine::MountToolsInstaller(const Context& ctx) const {
  // The counterpart is UnmountToolsInstaller; nothing in this wrapper remembers that the installer
  // was mounted, so undoing it is up to the caller.
  return detail::StatusOf(methods::MountToolsInstaller(ctx, *c_, {r_}));
}

errors::Status VirtualMachine::UnmountToolsInstaller(const Context& ctx) const {
  return detail::StatusOf(methods::UnmountToolsInstaller(ctx, *c_, {r_}));
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::UpgradeTools(
    const Context& ctx, std::string_view installer_options) const {
  oxtypes::UpgradeTools_Task req;
  req.This = r_;
  // The options are one text, passed on without being split or checked.
  req.InstallerOptions = installer_options;
  return detail::Started(c_, methods::UpgradeTools_Task(ctx, *c_, req), "UpgradeTools_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::UpgradeVM(const Context& ctx,
                                                                std::string_view version) const {
  oxtypes::UpgradeVM_Task req;
  req.This = r_;
  // The version text is passed on as it is, with no comparison to the machine's present version.
  req.Version = version;
  return detail::Started(c_, methods::UpgradeVM_Task(ctx, *c_, req), "UpgradeVM_Task");
}

errors::Result<nfc::Lease> VirtualMachine::Export(const Context& ctx) const {
  // An export yields a lease, not a task. Leased joins the returned reference with the client, as
  // the lease needs further calls of its own, and uses the method name in its errors.
  return detail::Leased(c_, methods::ExportVm(ctx, *c_, {r_}), "ExportVm");
}

errors::Result<nfc::Lease> VirtualMachine::ExportSnapshot(
    const Context& ctx, const oxtypes::ManagedObjectReference& snapshot) const {
  // The call is made on the snapshot: its reference takes the place that r_ has in the other
  // requests. This machine lends only its client, and nothing checks that the snapshot is one of
  // its own.
  return detail::Leased(c_, methods::ExportSnapshot(ctx, *c_, {snapshot}), "ExportSnapshot");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::PromoteDisks(
    const Context& ctx, bool unlink, const rt::List<oxtypes::VirtualDisk>& disks) const {
  oxtypes::PromoteDisks_Task req;
  req.This = r_;
  req.Unlink = unlink;
  // The list is handed over unchanged, an empty one too; no disks are looked up here to fill it.
  req.Disks = disks;
  return detail::Started(c_, methods::PromoteDisks_Task(ctx, *c_, req), "PromoteDisks_Task");
}

}  // namespace stratolink::object

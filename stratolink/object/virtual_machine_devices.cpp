// The machine's virtual hardware: its device list, device changes through one reconfiguration
// that is waited for, first-class disks, and boot options.
#include "stratolink/object/calls.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/device_list.h"
#include "stratolink/object/task.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/AttachDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/AttachDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/DetachDisk_Task.gen.h"
#include "stratolink/oxla25/types/records/DetachDisk_TaskResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace {

namespace vm_methods = ::stratolink::oxla25::methods;
namespace vm_mo = ::stratolink::oxla25::mo;

/// The task's error once it ends, or the error of the call that should have started it.
errors::Status Waited(errors::Result<std::shared_ptr<Task>> started, const Context& ctx) {
  // No task exists when the start failed, so the call's own error is passed on and nothing is
  // waited for. That keeps a refused request apart from a task that started and then failed.
  if (!started) return errors::Fail(std::move(started.error()));
  return (*started)->Wait(ctx);
}

// The operation names come as plain strings; these two helpers wrap them in the record types that
// the change spec expects.
oxtypes::VirtualDeviceConfigSpecOperation DeviceOp(std::string_view op) { return {std::string(op)}; }
oxtypes::VirtualDeviceConfigSpecFileOperation FileOp(std::string_view op) { return {std::string(op)}; }

}  // namespace

// Gives the device list as the server reports it at this moment; nothing is cached, so each call
// is a new read.
errors::Result<VirtualDeviceList> VirtualMachine::Device(const Context& ctx) const {
  vm_mo::VirtualMachine vm;
  // The connection state is fetched in the same read as the devices, so the error below can say
  // why the configuration is absent without a second round trip.
  if (auto st = Properties(ctx, r_, {"config.hardware.device", "summary.runtime.connectionState"}, &vm); !st)
    return errors::Fail(std::move(st.error()));
  // A reply without the configuration leaves Config unset. Reporting that as an error keeps it
  // apart from a machine whose device list is empty.
  if (!vm.Config)
    return errors::Fail(errors::Errorf("{} Config is not available, connectionState={}", vm_mo::Shown(r_),
                                       vm_mo::ServerText(vm.Summary.Runtime.ConnectionState.value)));
  return VirtualDeviceList::FromSlots(vm.Config->Hardware.Device);
}

// The empty braces mean no storage profiles, so each change goes out without one.
errors::Status VirtualMachine::AddDevice(const Context& ctx, const VirtualDeviceList& devices) const {
  return AddDeviceWithProfile(ctx, {}, devices);
}

errors::Status VirtualMachine::AddDeviceWithProfile(const Context& ctx, const ProfileSpecs& profile,
                                                    const VirtualDeviceList& devices) const {
  // "create" is only a request here: configureDevice passes it through DiskFileOperation for each
  // device, which drops it for a network card or for a disk on an existing file.
  return configureDevice(ctx, profile, DeviceOp(oxtypes::VirtualDeviceConfigSpecOperationAdd),
                         FileOp(oxtypes::VirtualDeviceConfigSpecFileOperationCreate), devices);
}

errors::Status VirtualMachine::EditDevice(const Context& ctx, const VirtualDeviceList& devices) const {
  return EditDeviceWithProfile(ctx, {}, devices);
}

errors::Status VirtualMachine::EditDeviceWithProfile(const Context& ctx, const ProfileSpecs& profile,
                                                     const VirtualDeviceList& devices) const {
  // An edited disk is sent with "replace", while an edited card carries no file operation, again
  // decided device by device in configureDevice.
  return configureDevice(ctx, profile, DeviceOp(oxtypes::VirtualDeviceConfigSpecOperationEdit),
                         FileOp(oxtypes::VirtualDeviceConfigSpecFileOperationReplace), devices);
}

errors::Status VirtualMachine::RemoveDevice(const Context& ctx, bool keep_files,
                                            const VirtualDeviceList& devices) const {
  // An empty file operation is left out of the request, which is how the disk's files are kept.
  // With keep_files false, a disk is sent with "destroy", and a card still with none.
  const auto file_op = keep_files ? oxtypes::VirtualDeviceConfigSpecFileOperation{}
                                  : FileOp(oxtypes::VirtualDeviceConfigSpecFileOperationDestroy);
  return configureDevice(ctx, {}, DeviceOp(oxtypes::VirtualDeviceConfigSpecOperationRemove), file_op, devices);
}

// The shared path of add, edit and remove. The whole list becomes one reconfiguration with one
// entry per device, in the caller's order, and the result is that of the single task behind it.
errors::Status VirtualMachine::configureDevice(const Context& ctx, const ProfileSpecs& profile,
                                               const oxtypes::VirtualDeviceConfigSpecOperation& op,
                                               const oxtypes::VirtualDeviceConfigSpecFileOperation& file_op,
                                               const VirtualDeviceList& devices) const {
  oxtypes::VirtualMachineConfigSpec spec;
  // An empty list leaves DeviceChange untouched. The request is still sent, with an empty spec,
  // and its task is still waited for.
  if (!devices.empty()) spec.DeviceChange.Reserve(devices.size());
  for (const DeviceRef& d : devices) {
    oxtypes::VirtualDeviceConfigSpec change;
    change.Operation = op;
    // The file operation is worked out for each device, so one call can mix kinds: adding a card,
    // a new disk and a disk on an existing file gives none, "create" and none.
    change.FileOperation = DiskFileOperation(op, file_op, d);
    change.Device = d.Slot();
    // The same profiles are set on each change, so devices that need different profiles need
    // separate calls.
    change.Profile = profile;
    spec.DeviceChange.push_back(DeviceConfigSpecSlot(std::move(change)));
  }
  return Waited(Reconfigure(ctx, spec), ctx);
}

errors::Status VirtualMachine::AttachDisk(const Context& ctx, std::string_view id, const object::Datastore& ds,
                                          std::int32_t controller_key,
                                          std::optional<std::int32_t> unit_number) const {
  oxtypes::AttachDisk_Task req;
  req.This = r_;
  req.DiskId.Id = std::string(id);
  req.Datastore = ds.Reference();
  // A controller key of 0 is not written to the request, so passing 0 amounts to naming no
  // controller.
  req.ControllerKey = controller_key;
  // The unit is optional because 0 is a real unit number: a given 0 is sent as 0, and only an
  // absent value leaves the field out.
  if (unit_number) req.UnitNumber = *unit_number;
  return Waited(detail::Started(c_, vm_methods::AttachDisk_Task(ctx, *c_, req), "AttachDisk_Task"), ctx);
}

errors::Status VirtualMachine::DetachDisk(const Context& ctx, std::string_view id) const {
  oxtypes::DetachDisk_Task req;
  req.This = r_;
  req.DiskId.Id = std::string(id);
  // As with attaching, the call returns once the task has ended, with the task's error if it
  // failed.
  return Waited(detail::Started(c_, vm_methods::DetachDisk_Task(ctx, *c_, req), "DetachDisk_Task"), ctx);
}

// Three outcomes: an error when the read fails, a null pointer when there is no configuration,
// otherwise the options. Callers must check the pointer as well as the result.
errors::Result<std::shared_ptr<oxtypes::VirtualMachineBootOptions>> VirtualMachine::BootOptions(
    const Context& ctx) const {
  auto vm = detail::Read<vm_mo::VirtualMachine>(*this, ctx, "config.bootOptions");
  if (!vm) return errors::Fail(std::move(vm.error()));
  // A machine whose configuration is unavailable has no boot options to give.
  if (!vm->Config) return std::shared_ptr<oxtypes::VirtualMachineBootOptions>();
  return detail::Shared(vm->Config->BootOptions);
}

errors::Status VirtualMachine::SetBootOptions(const Context& ctx,
                                              const oxtypes::VirtualMachineBootOptions& options) const {
  oxtypes::VirtualMachineConfigSpec spec;
  // Only the boot options are set in the spec, so the request carries no other part of the
  // configuration.
  spec.BootOptions = options;
  return Waited(Reconfigure(ctx, spec), ctx);
}

}  // namespace stratolink::object

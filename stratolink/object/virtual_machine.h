#pragma once
// A virtual machine of the inventory: its state read through the property collector, and the
// machine's remote operations (power, guest, cloning, relocation, reconfiguration, templates,
// export, tools). Operations that start a server task return its Task and do not wait.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/CustomizationSpec.gen.h"
#include "stratolink/oxla25/types/records/DiskChangeInfo.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/UsbScanCodeSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecFileOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptions.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineCloneSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineGuestQuiesceSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineInstantCloneSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineMovePriority.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachinePowerState.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineProfileSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineRelocateSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineTicket.gen.h"

namespace stratolink::nfc {
class Lease;
}  // namespace stratolink::nfc

namespace stratolink::object {

class Datastore;
class EnvironmentBrowser;
class Folder;
class HostSystem;
class ResourcePool;
class VirtualDeviceList;

/// The storage profiles a device change applies to its device.
using ProfileSpecs =
    ::platform::rtype::List<::platform::rtype::Iface<oxtypes::VirtualMachineProfileSpec>>;
/// The guest addresses of a machine's network cards, by the card's MAC address.
using NetIPs = std::map<std::string, std::vector<std::string>>;

class VirtualMachine : public Common {
 public:
  using Common::Common;

  /// The power state of the machine's runtime summary.
  errors::Result<oxtypes::VirtualMachinePowerState> PowerState(const Context& ctx) const;
  /// Whether the machine is a template.
  errors::Result<bool> IsTemplate(const Context& ctx) const;
  /// The machine's environment browser, on the reference the server returns.
  errors::Result<std::shared_ptr<object::EnvironmentBrowser>> EnvironmentBrowser(
      const Context& ctx) const;
  /// The host the machine runs on; "VM doesn't have a HostSystem" when the server names none.
  errors::Result<std::shared_ptr<object::HostSystem>> HostSystem(const Context& ctx) const;
  /// The machine's resource pool; "VM doesn't have a resourcePool" when the server names none.
  errors::Result<std::shared_ptr<object::ResourcePool>> ResourcePool(const Context& ctx) const;
  /// Whether the guest tools run: their running status is "guestToolsRunning". A machine the
  /// server reports no guest information for runs none.
  errors::Result<bool> IsToolsRunning(const Context& ctx) const;
  /// The machine's configured UUID; empty when it cannot be read (no error is reported).
  std::string UUID(const Context& ctx) const;

  /// Starts powering the machine on (PowerOnVM_Task, no host named).
  errors::Result<std::shared_ptr<Task>> PowerOn(const Context& ctx) const;
  errors::Result<std::shared_ptr<Task>> PowerOff(const Context& ctx) const;
  errors::Result<std::shared_ptr<Task>> Reset(const Context& ctx) const;
  errors::Result<std::shared_ptr<Task>> Suspend(const Context& ctx) const;
  /// Asks the guest tools to shut the guest down, put it on standby, or reboot it.
  errors::Status ShutdownGuest(const Context& ctx) const;
  errors::Status StandbyGuest(const Context& ctx) const;
  errors::Status RebootGuest(const Context& ctx) const;
  /// Sends the key events to the machine; the server's count of events injected.
  errors::Result<std::int32_t> PutUsbScanCodes(const Context& ctx,
                                               const oxtypes::UsbScanCodeSpec& spec) const;

  /// Starts cloning the machine into the folder under the name (CloneVM_Task).
  errors::Result<std::shared_ptr<Task>> Clone(const Context& ctx, const Folder& folder,
                                              std::string_view name,
                                              const oxtypes::VirtualMachineCloneSpec& spec) const;
  errors::Result<std::shared_ptr<Task>> InstantClone(
      const Context& ctx, const oxtypes::VirtualMachineInstantCloneSpec& spec) const;
  errors::Result<std::shared_ptr<Task>> Customize(const Context& ctx,
                                                  const oxtypes::CustomizationSpec& spec) const;
  /// Starts moving the machine to the spec's place; an empty priority is not sent.
  errors::Result<std::shared_ptr<Task>> Relocate(
      const Context& ctx, const oxtypes::VirtualMachineRelocateSpec& spec,
      const oxtypes::VirtualMachineMovePriority& priority) const;
  /// Starts changing the machine's configuration (ReconfigVM_Task).
  errors::Result<std::shared_ptr<Task>> Reconfigure(
      const Context& ctx, const oxtypes::VirtualMachineConfigSpec& spec) const;
  errors::Status RefreshStorageInfo(const Context& ctx) const;
  /// Answers the machine's pending question with one of its choices (AnswerVM).
  errors::Status Answer(const Context& ctx, std::string_view question_id,
                        std::string_view answer_choice) const;
  /// A ticket of the type for a connection to the machine (a console, say).
  errors::Result<std::shared_ptr<oxtypes::VirtualMachineTicket>> AcquireTicket(
      const Context& ctx, std::string_view ticket_type) const;
  errors::Status MarkAsTemplate(const Context& ctx) const;
  /// Turns a template back into a machine in the pool, on the host when one is given.
  errors::Status MarkAsVirtualMachine(const Context& ctx, const object::ResourcePool& pool,
                                      const object::HostSystem* host = nullptr) const;
  /// Starts migrating the machine to the pool and host that are given (MigrateVM_Task); the
  /// priority is always sent, an empty state is not.
  errors::Result<std::shared_ptr<Task>> Migrate(
      const Context& ctx, const object::ResourcePool* pool, const object::HostSystem* host,
      const oxtypes::VirtualMachineMovePriority& priority,
      const oxtypes::VirtualMachinePowerState& state) const;
  /// Removes the machine from the inventory, leaving its files (UnregisterVM).
  errors::Status Unregister(const Context& ctx) const;
  errors::Status MountToolsInstaller(const Context& ctx) const;
  errors::Status UnmountToolsInstaller(const Context& ctx) const;
  /// Starts upgrading the guest tools with the installer's options (none when empty).
  errors::Result<std::shared_ptr<Task>> UpgradeTools(const Context& ctx,
                                                     std::string_view installer_options) const;
  /// Starts upgrading the virtual hardware to the version (the newest the host has when empty).
  errors::Result<std::shared_ptr<Task>> UpgradeVM(const Context& ctx,
                                                  std::string_view version) const;
  /// A disk-transfer lease for exporting the machine (ExportVm), on the wrapper's client.
  errors::Result<nfc::Lease> Export(const Context& ctx) const;
  /// A disk-transfer lease for exporting the snapshot: the request addresses the snapshot, the
  /// lease is on the wrapper's client.
  errors::Result<nfc::Lease> ExportSnapshot(const Context& ctx,
                                            const oxtypes::ManagedObjectReference& snapshot) const;
  /// Starts promoting the machine's delta disks (those given; the server's choice when none).
  errors::Result<std::shared_ptr<Task>> PromoteDisks(
      const Context& ctx, bool unlink,
      const ::platform::rtype::List<oxtypes::VirtualDisk>& disks) const;

  // ---- Virtual hardware: device changes, first-class disks, boot options. Each change
  // reconfigures the machine once and waits for the task.

  /// The machine's devices in the server's order; "<Type:Value> Config is not available,
  /// connectionState=<state>" when the server sends no configuration.
  errors::Result<VirtualDeviceList> Device(const Context& ctx) const;
  /// Adds the devices; a disk with a capacity or a parent disk gets a new file.
  errors::Status AddDevice(const Context& ctx, const VirtualDeviceList& devices) const;
  errors::Status AddDeviceWithProfile(const Context& ctx, const ProfileSpecs& profile,
                                      const VirtualDeviceList& devices) const;
  /// Changes the devices in place; a disk's file is replaced.
  errors::Status EditDevice(const Context& ctx, const VirtualDeviceList& devices) const;
  errors::Status EditDeviceWithProfile(const Context& ctx, const ProfileSpecs& profile,
                                       const VirtualDeviceList& devices) const;
  /// Removes the devices; a disk's file is destroyed unless keep_files.
  errors::Status RemoveDevice(const Context& ctx, bool keep_files,
                              const VirtualDeviceList& devices) const;
  /// Attaches the first-class disk of the datastore at the controller (no key sent for 0) and
  /// unit (the server's choice when none).
  errors::Status AttachDisk(const Context& ctx, std::string_view id, const object::Datastore& ds,
                            std::int32_t controller_key,
                            std::optional<std::int32_t> unit_number) const;
  errors::Status DetachDisk(const Context& ctx, std::string_view id) const;
  /// The machine's boot options; none when the server sends none, or no configuration at all.
  errors::Result<std::shared_ptr<oxtypes::VirtualMachineBootOptions>> BootOptions(
      const Context& ctx) const;
  /// Reconfigures the machine with the boot options alone.
  errors::Status SetBootOptions(const Context& ctx,
                                const oxtypes::VirtualMachineBootOptions& options) const;

  // ---- Snapshots. No operation here waits for its task.

  errors::Result<std::shared_ptr<Task>> CreateSnapshot(const Context& ctx, std::string_view name,
                                                       std::string_view description, bool memory,
                                                       bool quiesce) const;
  /// The same with a quiesce spec (none sent when nil).
  errors::Result<std::shared_ptr<Task>> CreateSnapshotEx(
      const Context& ctx, std::string_view name, std::string_view description, bool memory,
      const ::platform::rtype::Iface<oxtypes::VirtualMachineGuestQuiesceSpec>& quiesce) const;
  /// Removes every snapshot; consolidate is sent only when given.
  errors::Result<std::shared_ptr<Task>> RemoveAllSnapshot(const Context& ctx,
                                                          std::optional<bool> consolidate) const;
  errors::Result<std::shared_ptr<Task>> RevertToCurrentSnapshot(const Context& ctx,
                                                                bool suppress_power_on) const;
  /// Removes the snapshot FindSnapshot finds for name; its error, and no call, when it finds
  /// none.
  errors::Result<std::shared_ptr<Task>> RemoveSnapshot(const Context& ctx, std::string_view name,
                                                       bool remove_children,
                                                       std::optional<bool> consolidate) const;
  errors::Result<std::shared_ptr<Task>> RevertToSnapshot(const Context& ctx, std::string_view name,
                                                         bool suppress_power_on) const;
  /// The one snapshot that name designates: a snapshot's name, its reference value, or its path
  /// of names from a root ("A/B/C"), compared exactly. "no snapshots for this VM", "snapshot
  /// <quoted name> not found" or "<quoted name> resolves to <n> snapshots" otherwise.
  errors::Result<oxtypes::ManagedObjectReference> FindSnapshot(const Context& ctx,
                                                              std::string_view name) const;

  // ---- Waits, each on a property collector of its own. Cancelling ctx ends a wait with the
  // context's error.

  /// The first address the guest reports ("guest.ipAddress"); with exactly one flag, and that
  /// true, the first IPv4 address.
  errors::Result<std::string> WaitForIP(const Context& ctx,
                                        const std::vector<bool>& v4 = {}) const;
  /// The guest addresses of every network card (or of the cards given by device name or MAC
  /// address), by lower-case MAC address, once each has one (an IPv4 one when v4). Repeated
  /// reports append again.
  errors::Result<NetIPs> WaitForNetIP(const Context& ctx, bool v4,
                                      const std::vector<std::string>& devices = {}) const;
  /// Returns once the machine is in the state.
  errors::Status WaitForPowerState(const Context& ctx,
                                   const oxtypes::VirtualMachinePowerState& state) const;

  // ---- Changed block tracking.

  /// The areas of the disk changed since the base snapshot, from offset on, as of the current
  /// snapshot (the machine's present state when none). No call at all at offset = capacity; a
  /// negative offset, or one past the capacity, is an error without a call.
  errors::Result<oxtypes::DiskChangeInfo> QueryChangedDiskAreas(
      const Context& ctx, const oxtypes::ManagedObjectReference& base,
      const oxtypes::ManagedObjectReference* current, const oxtypes::VirtualDisk& disk,
      std::int64_t offset) const;

 private:
  errors::Status configureDevice(const Context& ctx, const ProfileSpecs& profile,
                                 const oxtypes::VirtualDeviceConfigSpecOperation& op,
                                 const oxtypes::VirtualDeviceConfigSpecFileOperation& file_op,
                                 const VirtualDeviceList& devices) const;
};

std::shared_ptr<VirtualMachine> NewVirtualMachine(ClientRef c,
                                                  const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

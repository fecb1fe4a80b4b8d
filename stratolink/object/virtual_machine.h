#pragma once
// A virtual machine of the inventory: its state read through the property collector, and the
// machine's remote operations (power, guest, cloning, relocation, reconfiguration, templates,
// export, tools). Operations that start a server task return its Task and do not wait.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"

namespace stratolink::nfc {
class Lease;
}  // namespace stratolink::nfc

namespace stratolink::object {

class EnvironmentBrowser;
class Folder;
class HostSystem;
class ResourcePool;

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
};

std::shared_ptr<VirtualMachine> NewVirtualMachine(ClientRef c,
                                                  const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object

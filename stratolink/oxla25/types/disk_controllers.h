#pragma once
// Completing a virtual machine's configuration change before it is sent: every disk it adds or
// edits gets a disk controller with a free slot.

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"

namespace stratolink::oxla25::types {

/// Gives each disk of the spec's device changes (all but "remove" ones) a usable controller. A
/// disk keeps a `ControllerKey` naming a SCSI, SATA, AHCI or NVMe controller of the changes or of
/// the machine's `devices` (only read), even a full one; any other disk takes the first such
/// controller with room (kinds told apart by exact type), else a new one appended to the changes
/// under the PCI controller: para-virtual SCSI while its family has fewer than 4, then AHCI, then
/// NVMe. When the changes hold a disk and neither list a PCI controller, one is appended first.
/// New keys count down from below the smallest key of the changes.
/// Fails with "no controllers available" at the first disk no family has room for (what was done
/// before stays), and, with the spec unchanged, when a key to give would not fit an int.
::platform::errors::Status EnsureDisksHaveControllers(
    VirtualMachineConfigSpec& spec,
    const ::platform::rtype::List<::platform::rtype::Iface<VirtualDevice>>& devices);

}  // namespace stratolink::oxla25::types

/*
 * Turns the record of a virtual machine's configuration into the record of a change that would
 * produce such a machine. ToConfigSpec takes the info by value and empties that private copy
 * member by member into the spec. Plain settings pass straight over, while devices, feature masks
 * and the packaged application's entries are rebuilt as "add" entries, the last of these by
 * ToVmConfigSpec. The AllEmpty overloads decide whether a record that the info holds in place
 * becomes present in the spec, where it is optional. No state outlives a call, but each moved
 * member may be read only before its move.
 */
#include "stratolink/oxla25/types/config_spec.h"

#include <utility>

#include "stratolink/oxla25/types/device_change.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/types/records/PelboOvfSectionInfo.gen.h"
#include "stratolink/oxla25/types/records/PelboOvfSectionSpec.gen.h"
#include "stratolink/oxla25/types/records/PelboProductInfo.gen.h"
#include "stratolink/oxla25/types/records/PelboProductSpec.gen.h"
#include "stratolink/oxla25/types/records/PelboPropertyInfo.gen.h"
#include "stratolink/oxla25/types/records/PelboPropertySpec.gen.h"
#include "stratolink/oxla25/types/records/VmConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/VmConfigSpec.gen.h"

namespace stratolink::oxla25::types {

namespace {

// Names the record's texts one by one, so a member added to the record has to be added here too.
// Otherwise a machine with only that member set would lose its whole Files record in the spec.
bool AllEmpty(const VirtualMachineFileInfo& f) {
  return f.VmPathName.empty() && f.SnapshotDirectory.empty() && f.SuspendDirectory.empty() &&
         f.LogDirectory.empty() && f.FtMetadataDirectory.empty();
}

// A present flag counts as set, whatever it holds.
bool AllEmpty(const VirtualMachineFlagInfo& f) {
  // The negations ask whether a flag is there, so a VbsEnabled of false makes the result false and
  // the spec keeps the explicit "off".
  return !f.DisableAcceleration && !f.EnableLogging && !f.UseToe && !f.RunWithDebugInfo &&
         !f.SnapshotDisabled && !f.SnapshotLocked && !f.DiskUuidEnabled && !f.RecordReplayEnabled &&
         !f.CbrcCacheEnabled && !f.VvtdEnabled && !f.VbsEnabled && f.MonitorType.empty() &&
         f.HtSharing.empty() && f.VirtualMmuUsage.empty() && f.VirtualExecUsage.empty() &&
         f.SnapshotPowerOffBehavior.empty() && f.FaultToleranceType.empty();
}

// One non-empty text is enough to keep the record: a StandbyAction of "checkpoint" with the other
// six empty gives false.
bool AllEmpty(const VirtualMachineDefaultPowerOpInfo& p) {
  return p.PowerOffType.empty() && p.SuspendType.empty() && p.ResetType.empty() &&
         p.DefaultPowerOffType.empty() && p.DefaultSuspendType.empty() &&
         p.DefaultResetType.empty() && p.StandbyAction.empty();
}

// Sets the operation alone and leaves RemoveKey nil, since an added entry has nothing to remove.
// Each caller gets a fresh value to place in its own entry.
ArrayUpdateSpec AddOperation() {
  ArrayUpdateSpec a;
  a.Operation.value = ArrayUpdateOperationAdd;
  return a;
}

// The packaged application's settings as their change form, every entry an "add".
void ToVmConfigSpec(VmConfigInfo& info, VmConfigSpec& spec) {
  for (PelboProductInfo& p : info.Product)
    spec.Product.push_back(PelboProductSpec{AddOperation(), std::move(p)});
  // Taken by mutable reference because the entry is first completed in place and then moved out.
  for (PelboPropertyInfo& p : info.Property) {
    // An unset flag becomes an explicit false, so unset, true and false come out as false, true
    // and false. This has to precede the move below, which carries the flag along.
    if (!p.UserConfigurable) p.UserConfigurable = NewBool(false);
    spec.Property.push_back(PelboPropertySpec{AddOperation(), std::move(p)});
  }
  // The info holds this record in place while the spec holds it as optional, so the assignment
  // makes it present even when the source is empty.
  spec.IpAssignment = std::move(info.IpAssignment);
  spec.Eula = std::move(info.Eula);
  for (PelboOvfSectionInfo& s : info.OvfSection)
    spec.OvfSection.push_back(PelboOvfSectionSpec{AddOperation(), std::move(s)});
  spec.OvfEnvironmentTransport = std::move(info.OvfEnvironmentTransport);
  // A plain bool in the info becomes an optional one here, present also when it is false.
  spec.InstallBootRequired = NewBool(info.InstallBootRequired);
  spec.InstallBootStopDelay = info.InstallBootStopDelay;
}

}  // namespace

// Because the parameter is a copy unless the caller passes an rvalue, the moves below never
// disturb a caller's own info. Spec members that get no assignment here, such as TdxEnabled and
// SevSnpEnabled, keep their defaults even though the info has members of the same names.
VirtualMachineConfigSpec ToConfigSpec(VirtualMachineConfigInfo info) {
  VirtualMachineConfigSpec s;
  // A reference into info, so moving through it empties info.Hardware as well.
  VirtualHardware& hw = info.Hardware;
  s.ChangeVersion = std::move(info.ChangeVersion);
  s.Name = std::move(info.Name);
  s.Version = std::move(info.Version);
  s.CreateDate = std::move(info.CreateDate);
  s.Uuid = std::move(info.Uuid);
  s.InstanceUuid = std::move(info.InstanceUuid);
  s.NpivNodeWorldWideName = std::move(info.NpivNodeWorldWideName);
  s.NpivPortWorldWideName = std::move(info.NpivPortWorldWideName);
  s.NpivWorldWideNameType = std::move(info.NpivWorldWideNameType);
  s.NpivDesiredNodeWwns = info.NpivDesiredNodeWwns;
  s.NpivDesiredPortWwns = info.NpivDesiredPortWwns;
  s.NpivTemporaryDisabled = std::move(info.NpivTemporaryDisabled);
  s.NpivOnNonRdmDisks = std::move(info.NpivOnNonRdmDisks);
  s.LocationId = std::move(info.LocationId);
  s.GuestId = std::move(info.GuestId);
  s.AlternateGuestName = std::move(info.AlternateGuestName);
  s.Annotation = std::move(info.Annotation);
  // Assigning makes the optional present, so an empty record must be held back first. The test
  // also has to come before the move, which may leave the texts empty.
  if (!AllEmpty(info.Files)) s.Files = std::move(info.Files);
  s.Tools = std::move(info.Tools);
  if (!AllEmpty(info.Flags)) s.Flags = std::move(info.Flags);
  s.ConsolePreferences = std::move(info.ConsolePreferences);
  if (!AllEmpty(info.DefaultPowerOps)) s.PowerOpInfo = std::move(info.DefaultPowerOps);
  s.RebootPowerOff = std::move(info.RebootPowerOff);
  s.NumCPUs = hw.NumCPU;
  s.VcpuConfig = std::move(info.VcpuConfig);
  s.NumCoresPerSocket = std::move(hw.NumCoresPerSocket);
  // Widens from 32 to 64 bits with the sign kept: 4096 stays 4096 and -1 stays -1.
  s.MemoryMB = hw.MemoryMB;
  s.MemoryHotAddEnabled = std::move(info.MemoryHotAddEnabled);
  s.CpuHotAddEnabled = std::move(info.CpuHotAddEnabled);
  s.CpuHotRemoveEnabled = std::move(info.CpuHotRemoveEnabled);
  s.VirtualICH7MPresent = std::move(hw.VirtualICH7MPresent);
  s.VirtualSMCPresent = std::move(hw.VirtualSMCPresent);
  // An absent list and a present but empty one both skip this block, which leaves DeviceChange nil
  // in either case.
  if (!hw.Device.empty()) {
    s.DeviceChange.Reserve(hw.Device.size());
    for (auto& device : hw.Device)
      s.DeviceChange.push_back(
          detail::NewDeviceChange(std::move(device), VirtualDeviceConfigSpecFileOperationCreate));
  }
  s.CpuAllocation = std::move(info.CpuAllocation);
  s.MemoryAllocation = std::move(info.MemoryAllocation);
  s.LatencySensitivity = std::move(info.LatencySensitivity);
  s.CpuAffinity = std::move(info.CpuAffinity);
  s.MemoryAffinity = std::move(info.MemoryAffinity);
  s.NetworkShaper = std::move(info.NetworkShaper);
  // Same guard as for the devices: no masks, or an empty list of them, leaves the spec's list nil.
  if (!info.CpuFeatureMask.empty()) {
    s.CpuFeatureMask.Reserve(info.CpuFeatureMask.size());
    for (HostCpuIdInfo& m : info.CpuFeatureMask) {
      // A new record receives the level and the five texts by name. The source's embedded first
      // member is not carried, and neither would a newly added member be without a line here.
      HostCpuIdInfo copy;
      copy.Level = m.Level;
      copy.Vendor = std::move(m.Vendor);
      copy.Eax = std::move(m.Eax);
      copy.Ebx = std::move(m.Ebx);
      copy.Ecx = std::move(m.Ecx);
      copy.Edx = std::move(m.Edx);
      s.CpuFeatureMask.push_back(VirtualMachineCpuIdInfoSpec{AddOperation(), std::move(copy)});
    }
  }
  s.ExtraConfig = std::move(info.ExtraConfig);
  s.SwapPlacement = std::move(info.SwapPlacement);
  s.BootOptions = std::move(info.BootOptions);
  // Only a record of exactly that type, not one extending it.
  if (VmConfigInfo* pelbo = info.PelboConfig.As<VmConfigInfo>()) {
    // The slot must hold a record before Get can hand out one to fill. It is set even for an empty
    // VmConfigInfo, so the spec still shows that a configuration was there.
    s.PelboConfig = VmConfigSpec{};
    ToVmConfigSpec(*pelbo, *s.PelboConfig.Get());
  }
  s.FtInfo = std::move(info.FtInfo);
  s.RepConfig = std::move(info.RepConfig);
  s.VAssertsEnabled = std::move(info.VAssertsEnabled);
  s.ChangeTrackingEnabled = std::move(info.ChangeTrackingEnabled);
  s.Firmware = std::move(info.Firmware);
  s.MaxMksConnections = info.MaxMksConnections;
  s.GuestAutoLockEnabled = std::move(info.GuestAutoLockEnabled);
  s.ManagedBy = std::move(info.ManagedBy);
  s.MemoryReservationLockedToMax = std::move(info.MemoryReservationLockedToMax);
  s.NestedHVEnabled = std::move(info.NestedHVEnabled);
  s.VPMCEnabled = std::move(info.VPMCEnabled);
  s.ScheduledHardwareUpgradeInfo = std::move(info.ScheduledHardwareUpgradeInfo);
  s.MessageBusTunnelEnabled = std::move(info.MessageBusTunnelEnabled);
  s.MigrateEncryption = std::move(info.MigrateEncryption);
  s.SgxInfo = std::move(info.SgxInfo);
  s.FtEncryptionMode = std::move(info.FtEncryptionMode);
  s.GuestMonitoringModeInfo = std::move(info.GuestMonitoringModeInfo);
  s.SevEnabled = std::move(info.SevEnabled);
  if (info.NumaInfo) {
    // Only two of the info's values have a place in the change form. An info of 4, true, false
    // gives 4, false: the middle value is dropped and the last one arrives under another name.
    VirtualMachineVirtualNuma numa;
    numa.CoresPerNumaNode = std::move(info.NumaInfo->CoresPerNumaNode);
    numa.ExposeVnumaOnCpuHotadd = std::move(info.NumaInfo->VnumaOnCpuHotaddExposed);
    s.VirtualNuma = std::move(numa);
  }
  s.MotherboardLayout = std::move(hw.MotherboardLayout);
  s.PmemFailoverEnabled = std::move(info.PmemFailoverEnabled);
  s.DravoStatsCollectionEnabled = std::move(info.DravoStatsCollectionEnabled);
  s.VmOpNotificationToAppEnabled = std::move(info.VmOpNotificationToAppEnabled);
  s.VmOpNotificationTimeout = info.VmOpNotificationTimeout;
  s.DeviceSwap = std::move(info.DeviceSwap);
  s.SimultaneousThreads = hw.SimultaneousThreads;
  s.Pmem = std::move(info.Pmem);
  s.DeviceGroups = std::move(info.DeviceGroups);
  s.FixedPassthruHotPlugEnabled = std::move(info.FixedPassthruHotPlugEnabled);
  s.MetroFtEnabled = std::move(info.MetroFtEnabled);
  s.MetroFtHostGroup = std::move(info.MetroFtHostGroup);
  return s;
}

}  // namespace stratolink::oxla25::types

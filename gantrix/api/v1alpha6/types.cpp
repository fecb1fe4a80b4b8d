/*
 * Supplies the handwritten methods of the generated records: controller limits, edits to
 * annotations and cached image locations, and the names and power states that callers read. The
 * limits are fixed by controller type, and for SCSI slots by model. The two editing methods create
 * their container on first use and change the record in place.
 */
#include "gantrix/api/v1alpha6/types.h"

#include <string_view>

namespace gantrix::api::v1alpha6 {

std::int32_t MaxCount(const VirtualControllerType& type) {
  if (type == "IDE") return 2;
  if (type == "NVME" || type == "SATA" || type == "SCSI") return 4;
  return 0;
}

// The qualified name is needed because the member function of the same name hides the free one
// here.
std::int32_t IDEControllerSpec::MaxCount() const { return v1alpha6::MaxCount("IDE"); }
std::int32_t IDEControllerSpec::MaxSlots() const { return 2; }
std::int32_t IDEControllerSpec::ReservedUnitNumber() const { return -1; }

std::int32_t NVMEControllerSpec::MaxCount() const { return v1alpha6::MaxCount("NVME"); }
std::int32_t NVMEControllerSpec::MaxSlots() const { return 64; }
std::int32_t NVMEControllerSpec::ReservedUnitNumber() const { return -1; }

std::int32_t SATAControllerSpec::MaxCount() const { return v1alpha6::MaxCount("SATA"); }
std::int32_t SATAControllerSpec::MaxSlots() const { return 30; }
std::int32_t SATAControllerSpec::ReservedUnitNumber() const { return -1; }

std::int32_t SCSIControllerSpec::MaxCount() const { return v1alpha6::MaxCount("SCSI"); }
// The model is compared exactly, so an empty or unknown one, or "paravirtual" in lower case, has 0
// slots.
std::int32_t SCSIControllerSpec::MaxSlots() const {
  if (type == "BusLogic" || type == "LsiLogic" || type == "LsiLogicSAS") return 16;
  if (type == "ParaVirtual") return 65;
  return 0;
}
// Unit 7 is the controller's own, whatever its model.
std::int32_t SCSIControllerSpec::ReservedUnitNumber() const { return 7; }

// Creates the map when absent and overwrites an existing key. A map that is already held may be
// shared with plain assigned copies of the machine, which then see the new value too; take a deep
// copy first to avoid that.
void VirtualMachine::SetAnnotation(const std::string& key, std::string value) {
  auto& annotations = metadata.annotations;
  if (!annotations) annotations.emplace();
  (*annotations)[key] = std::move(value);
}

// Adds the location unless an entry with the same three identifiers exists. With (dc, ds, p) held,
// adding (dc, ds, q) appends and adding (dc, ds, p) again changes nothing. Duplicates already in
// the list are left alone.
void VirtualMachineImageCache::AddLocation(const std::string& datacenter_id, const std::string& datastore_id,
                                           const std::string& profile_id) {
  auto& locations = spec.locations;
  if (locations) {
    for (const auto& l : *locations)
      if (l.datacenter_id == datacenter_id && l.datastore_id == datastore_id && l.profile_id == profile_id) return;
  } else {
    locations.emplace();
  }
  VirtualMachineImageCacheLocationSpec entry;
  entry.datacenter_id = datacenter_id;
  entry.profile_id = profile_id;
  entry.datastore_id = datastore_id;
  locations->push_back(std::move(entry));
}

// The slash is written even without a namespace, so a machine named web gives "/web".
std::string VirtualMachine::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }
std::string VirtualMachineService::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }
std::string VirtualMachineSetResourcePolicy::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }
std::string VirtualMachineSnapshot::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }

std::string VirtualMachine::GetMemberKind() const { return "VirtualMachine"; }
// Reads the observed state from the status; a requested state in the spec does not show here.
VirtualMachinePowerState VirtualMachine::GetPowerState() const { return status.power_state; }
std::string VirtualMachineGroup::GetMemberKind() const { return "VirtualMachineGroup"; }
// A group has no observed power state of its own.
VirtualMachinePowerState VirtualMachineGroup::GetPowerState() const { return {}; }

}  // namespace gantrix::api::v1alpha6

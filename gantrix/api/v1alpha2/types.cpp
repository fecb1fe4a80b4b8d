#include "gantrix/api/v1alpha2/types.h"

namespace gantrix::api::v1alpha2 {

std::string VirtualMachine::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }
std::string VirtualMachineService::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }
std::string VirtualMachineSetResourcePolicy::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }

std::string VirtualMachine::GetMemberKind() const { return "VirtualMachine"; }
VirtualMachinePowerState VirtualMachine::GetPowerState() const { return status.power_state; }
std::string VirtualMachineGroup::GetMemberKind() const { return "VirtualMachineGroup"; }
// A group has no observed power state of its own.
VirtualMachinePowerState VirtualMachineGroup::GetPowerState() const { return {}; }

}  // namespace gantrix::api::v1alpha2

#include "gantrix/api/v1alpha2/types.h"

namespace gantrix::api::v1alpha2 {

// VirtualMachineGroup and VirtualMachineSetResourcePolicy are the hub's types, with its operations.

std::string VirtualMachine::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }
std::string VirtualMachineService::NamespacedName() const { return metadata.namespace_ + "/" + metadata.name; }

std::string VirtualMachine::GetMemberKind() const { return "VirtualMachine"; }
VirtualMachinePowerState VirtualMachine::GetPowerState() const { return status.power_state; }

}  // namespace gantrix::api::v1alpha2

#pragma once
// A virtual machine's configuration as a configuration change.

#include "stratolink/oxla25/types/records/VirtualMachineConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"

namespace stratolink::oxla25::types {

/// The configuration change that describes a machine like the one `info` describes: the info's
/// settings, the hardware's CPU, memory and layout, and an "add" change with file operation
/// "create" for each of its devices, in order. `Files`, `Flags` and `PowerOpInfo` are left out
/// when all their members are empty; the CPU feature mask, virtual NUMA and the packaged
/// application's configuration (only when the info holds exactly a `VmConfigInfo`) become their
/// change forms. Never fails; the spec owns what it holds (pass an rvalue to move the info's
/// values into it rather than copy them).
VirtualMachineConfigSpec ToConfigSpec(VirtualMachineConfigInfo info);

}  // namespace stratolink::oxla25::types

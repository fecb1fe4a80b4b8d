#pragma once
// The hub version of the operator API: the generated records and the operations written by hand.

#include <cstdint>

#include "gantrix/api/v1alpha6/types.gen.h"

namespace gantrix::api::v1alpha6 {

/// How many controllers of `type` one machine may have: "IDE" 2, "NVME", "SATA" and "SCSI" 4,
/// anything else (compared exactly) 0.
std::int32_t MaxCount(const VirtualControllerType& type);

}  // namespace gantrix::api::v1alpha6

#pragma once
// The spoke side of the conversions to the hub (v1alpha6): ConvertTo fills the hub object of the
// same name from a v1alpha2 object, ConvertFrom fills the v1alpha2 object from a hub object. Both
// run the record conversion of the type without a scope. A machine, publish request or service
// converted from the hub keeps the hub object in its conversion-data annotation; converting it
// back takes the annotation and puts back what only the hub holds.
//
// Kinds of the same shape in both versions are the hub's own types, so these are free functions.

#include "gantrix/api/v1alpha2/conversion.h"
#include "platform/errors/errors.h"

namespace gantrix::api::v1alpha2 {

namespace spoke_hub = ::gantrix::api::v1alpha6;

/// The kinds with conversion data. ConvertTo removes the annotation from `spoke` when it read it.
::platform::errors::Status ConvertTo(VirtualMachine& spoke, spoke_hub::VirtualMachine* hub);
::platform::errors::Status ConvertFrom(VirtualMachine* spoke, const spoke_hub::VirtualMachine& hub);
::platform::errors::Status ConvertTo(VirtualMachinePublishRequest& spoke, spoke_hub::VirtualMachinePublishRequest* hub);
::platform::errors::Status ConvertFrom(VirtualMachinePublishRequest* spoke,
                                       const spoke_hub::VirtualMachinePublishRequest& hub);
::platform::errors::Status ConvertTo(VirtualMachineService& spoke, spoke_hub::VirtualMachineService* hub);
::platform::errors::Status ConvertFrom(VirtualMachineService* spoke, const spoke_hub::VirtualMachineService& hub);

/// The kinds whose conversions are the record conversion alone.
#define OZV_PLAIN_SPOKES(X) \
  X(VirtualMachineList) \
  X(VirtualMachineClass) \
  X(VirtualMachineClassList) \
  X(VirtualMachineGroup) \
  X(VirtualMachineGroupList) \
  X(VirtualMachineImage) \
  X(VirtualMachineImageList) \
  X(ClusterVirtualMachineImage) \
  X(ClusterVirtualMachineImageList) \
  X(VirtualMachinePublishRequestList) \
  X(VirtualMachineServiceList) \
  X(VirtualMachineSetResourcePolicy) \
  X(VirtualMachineSetResourcePolicyList) \
  X(VirtualMachineWebConsoleRequest) \
  X(VirtualMachineWebConsoleRequestList)

/// The other kinds and every list kind: the record conversion alone.
#define OZV_SPOKE(T)                                                                      \
  ::platform::errors::Status ConvertTo(const T& spoke, spoke_hub::T* hub);             \
  ::platform::errors::Status ConvertFrom(T* spoke, const spoke_hub::T& hub);
OZV_PLAIN_SPOKES(OZV_SPOKE)
#undef OZV_SPOKE

}  // namespace gantrix::api::v1alpha2

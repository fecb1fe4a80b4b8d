#pragma once
// The hub markers: every conversion between versions of the operator API passes through the
// kinds and list kinds of this version that carry one. The reserved profile carries none.

#include "gantrix/api/v1alpha6/types.h"

namespace gantrix::api::v1alpha6 {

#define OZV_HUB(T) \
  constexpr void Hub(const T&) {} \
  constexpr void Hub(const T##List&) {}
OZV_HUB(VirtualMachine)
OZV_HUB(VirtualMachineClass)
OZV_HUB(VirtualMachineClassInstance)
OZV_HUB(VirtualMachineGroup)
OZV_HUB(VirtualMachineGroupPublishRequest)
OZV_HUB(VirtualMachineImage)
OZV_HUB(ClusterVirtualMachineImage)
OZV_HUB(VirtualMachineImageCache)
OZV_HUB(VirtualMachinePublishRequest)
OZV_HUB(VirtualMachineReplicaSet)
OZV_HUB(VirtualMachineService)
OZV_HUB(VirtualMachineSetResourcePolicy)
OZV_HUB(VirtualMachineSnapshot)
OZV_HUB(VirtualMachineWebConsoleRequest)
#undef OZV_HUB

/// Whether `T` is a hub type.
template <typename T>
concept IsHub = requires(const T& t) { Hub(t); };

}  // namespace gantrix::api::v1alpha6

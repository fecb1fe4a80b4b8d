#include "gantrix/api/v1alpha2/registration.h"

#include "gantrix/api/v1alpha2/conversion.h"

namespace gantrix::api::v1alpha2 {

namespace {

namespace registry = ::pkg::api::runtime;

// Calls `Fn` with the records at `in` and `out`. The registry picks an entry by the record types
// of both sides, so the records are of exactly the entry's pair; the scope is handed on as is.
template <typename In, typename Out, ::platform::errors::Status (*Fn)(const In&, Out*, registry::ConversionScope*)>
::platform::errors::Status Adapt(const void* in, void* out, registry::ConversionScope* scope) {
  return Fn(*static_cast<const In*>(in), static_cast<Out*>(out), scope);
}

#define OZV_TO(T, handwritten)                                                                               \
  registry::Conversion {                                                                                     \
    &codec::k##T##Record, &::gantrix::api::v1alpha6::codec::k##T##Record,                                     \
        &Adapt<T, ::gantrix::api::v1alpha6::T, &Convert_v1alpha2_##T##_To_v1alpha6_##T>, handwritten          \
  }
#define OZV_FROM(T, handwritten)                                                                             \
  registry::Conversion {                                                                                     \
    &::gantrix::api::v1alpha6::codec::k##T##Record, &codec::k##T##Record,                                     \
        &Adapt<::gantrix::api::v1alpha6::T, T, &Convert_v1alpha6_##T##_To_v1alpha2_##T>, handwritten          \
  }

constinit const registry::Conversion kConversionTable[] = {
    OZV_TO(AffinitySpec, false),
    OZV_FROM(AffinitySpec, false),
    OZV_TO(ClusterVirtualMachineImage, false),
    OZV_FROM(ClusterVirtualMachineImage, false),
    OZV_TO(ClusterVirtualMachineImageList, false),
    OZV_FROM(ClusterVirtualMachineImageList, false),
    OZV_TO(DynamicSolvaneIODevice, false),
    OZV_FROM(DynamicSolvaneIODevice, false),
    OZV_TO(GroupMember, false),
    OZV_FROM(GroupMember, false),
    OZV_TO(GuestHeartbeatAction, false),
    OZV_FROM(GuestHeartbeatAction, false),
    OZV_TO(GuestInfoAction, false),
    OZV_FROM(GuestInfoAction, false),
    OZV_TO(InstanceStorage, false),
    OZV_FROM(InstanceStorage, false),
    OZV_TO(InstanceStorageVolume, false),
    OZV_FROM(InstanceStorageVolume, false),
    OZV_TO(InstanceVolumeClaimVolumeSource, false),
    OZV_FROM(InstanceVolumeClaimVolumeSource, false),
    OZV_TO(LoadBalancerIngress, false),
    OZV_FROM(LoadBalancerIngress, false),
    OZV_TO(LoadBalancerStatus, false),
    OZV_FROM(LoadBalancerStatus, false),
    OZV_TO(NetworkDeviceStatus, false),
    OZV_FROM(NetworkDeviceStatus, false),
    OZV_TO(NetworkStatus, false),
    OZV_FROM(NetworkStatus, false),
    OZV_TO(OVFProperty, false),
    OZV_FROM(OVFProperty, false),
    OZV_TO(PersistentVolumeClaimVolumeSource, false),
    OZV_TO(ResourcePoolSpec, false),
    OZV_FROM(ResourcePoolSpec, false),
    OZV_TO(ResourcePoolStatus, false),
    OZV_FROM(ResourcePoolStatus, false),
    OZV_TO(TCPSocketAction, false),
    OZV_FROM(TCPSocketAction, false),
    OZV_TO(VGPUDevice, false),
    OZV_FROM(VGPUDevice, false),
    OZV_TO(VMAffinitySpec, false),
    OZV_FROM(VMAffinitySpec, false),
    OZV_TO(VMAffinityTerm, false),
    OZV_FROM(VMAffinityTerm, false),
    OZV_TO(VMAntiAffinitySpec, false),
    OZV_FROM(VMAntiAffinitySpec, false),
    OZV_TO(NimbaraClusterModuleStatus, false),
    OZV_FROM(NimbaraClusterModuleStatus, false),
    OZV_TO(VirtualDevices, false),
    OZV_FROM(VirtualDevices, false),
    OZV_TO(VirtualMachineAdvancedSpec, false),
    OZV_TO(VirtualMachineBootstrapCloudInitSpec, false),
    OZV_TO(VirtualMachineBootstrapLinuxPrepSpec, false),
    OZV_TO(VirtualMachineBootstrapSpec, false),
    OZV_TO(VirtualMachineBootstrapSysprepSpec, false),
    OZV_TO(VirtualMachineBootstrapPelboConfigSpec, false),
    OZV_FROM(VirtualMachineBootstrapPelboConfigSpec, false),
    OZV_TO(VirtualMachineClass, false),
    OZV_FROM(VirtualMachineClass, false),
    OZV_TO(VirtualMachineClassHardware, false),
    OZV_FROM(VirtualMachineClassHardware, false),
    OZV_TO(VirtualMachineClassList, false),
    OZV_FROM(VirtualMachineClassList, false),
    OZV_TO(VirtualMachineClassPolicies, false),
    OZV_FROM(VirtualMachineClassPolicies, false),
    OZV_TO(VirtualMachineClassResources, false),
    OZV_FROM(VirtualMachineClassResources, false),
    OZV_TO(VirtualMachineClassSpec, false),
    OZV_FROM(VirtualMachineClassSpec, false),
    OZV_TO(VirtualMachineClassStatus, false),
    OZV_FROM(VirtualMachineClassStatus, false),
    OZV_TO(VirtualMachineCryptoSpec, false),
    OZV_TO(VirtualMachineGroup, false),
    OZV_FROM(VirtualMachineGroup, false),
    OZV_TO(VirtualMachineGroupBootOrderGroup, false),
    OZV_FROM(VirtualMachineGroupBootOrderGroup, false),
    OZV_TO(VirtualMachineGroupList, false),
    OZV_FROM(VirtualMachineGroupList, false),
    OZV_TO(VirtualMachineGroupMemberStatus, false),
    OZV_FROM(VirtualMachineGroupMemberStatus, false),
    OZV_TO(VirtualMachineGroupPlacementDatastoreStatus, false),
    OZV_FROM(VirtualMachineGroupPlacementDatastoreStatus, false),
    OZV_TO(VirtualMachineGroupSpec, false),
    OZV_FROM(VirtualMachineGroupSpec, false),
    OZV_TO(VirtualMachineGroupStatus, false),
    OZV_FROM(VirtualMachineGroupStatus, false),
    OZV_TO(VirtualMachineImage, false),
    OZV_FROM(VirtualMachineImage, false),
    OZV_TO(VirtualMachineImageList, false),
    OZV_FROM(VirtualMachineImageList, false),
    OZV_TO(VirtualMachineImageOSInfo, false),
    OZV_FROM(VirtualMachineImageOSInfo, false),
    OZV_TO(VirtualMachineImageProductInfo, false),
    OZV_FROM(VirtualMachineImageProductInfo, false),
    OZV_TO(VirtualMachineImageSpec, false),
    OZV_FROM(VirtualMachineImageSpec, false),
    OZV_TO(VirtualMachineImageStatus, false),
    OZV_TO(VirtualMachineList, false),
    OZV_FROM(VirtualMachineList, false),
    OZV_TO(VirtualMachineNetworkConfigDHCPOptionsStatus, false),
    OZV_FROM(VirtualMachineNetworkConfigDHCPOptionsStatus, false),
    OZV_TO(VirtualMachineNetworkConfigDHCPStatus, false),
    OZV_FROM(VirtualMachineNetworkConfigDHCPStatus, false),
    OZV_TO(VirtualMachineNetworkConfigDNSStatus, false),
    OZV_TO(VirtualMachineNetworkConfigInterfaceIPStatus, false),
    OZV_FROM(VirtualMachineNetworkConfigInterfaceIPStatus, false),
    OZV_TO(VirtualMachineNetworkConfigInterfaceStatus, false),
    OZV_FROM(VirtualMachineNetworkConfigInterfaceStatus, false),
    OZV_TO(VirtualMachineNetworkConfigStatus, false),
    OZV_FROM(VirtualMachineNetworkConfigStatus, false),
    OZV_TO(VirtualMachineNetworkDHCPOptionsStatus, false),
    OZV_FROM(VirtualMachineNetworkDHCPOptionsStatus, false),
    OZV_TO(VirtualMachineNetworkDHCPStatus, false),
    OZV_FROM(VirtualMachineNetworkDHCPStatus, false),
    OZV_TO(VirtualMachineNetworkDNSStatus, false),
    OZV_FROM(VirtualMachineNetworkDNSStatus, false),
    OZV_TO(VirtualMachineNetworkIPRouteGatewayStatus, false),
    OZV_FROM(VirtualMachineNetworkIPRouteGatewayStatus, false),
    OZV_TO(VirtualMachineNetworkIPRouteStatus, false),
    OZV_FROM(VirtualMachineNetworkIPRouteStatus, false),
    OZV_TO(VirtualMachineNetworkIPStackStatus, false),
    OZV_FROM(VirtualMachineNetworkIPStackStatus, false),
    OZV_TO(VirtualMachineNetworkInterfaceIPAddrStatus, false),
    OZV_FROM(VirtualMachineNetworkInterfaceIPAddrStatus, false),
    OZV_TO(VirtualMachineNetworkInterfaceIPStatus, false),
    OZV_FROM(VirtualMachineNetworkInterfaceIPStatus, false),
    OZV_TO(VirtualMachineNetworkInterfaceSpec, false),
    OZV_TO(VirtualMachineNetworkInterfaceStatus, false),
    OZV_FROM(VirtualMachineNetworkInterfaceStatus, false),
    OZV_TO(VirtualMachineNetworkRouteSpec, false),
    OZV_FROM(VirtualMachineNetworkRouteSpec, false),
    OZV_TO(VirtualMachineNetworkRouteStatus, false),
    OZV_FROM(VirtualMachineNetworkRouteStatus, false),
    OZV_TO(VirtualMachineNetworkSpec, false),
    OZV_TO(VirtualMachineNetworkStatus, false),
    OZV_FROM(VirtualMachineNetworkStatus, false),
    OZV_TO(VirtualMachinePlacementStatus, false),
    OZV_FROM(VirtualMachinePlacementStatus, false),
    OZV_TO(VirtualMachinePublishRequest, false),
    OZV_FROM(VirtualMachinePublishRequest, false),
    OZV_TO(VirtualMachinePublishRequestList, false),
    OZV_FROM(VirtualMachinePublishRequestList, false),
    OZV_TO(VirtualMachinePublishRequestSource, false),
    OZV_FROM(VirtualMachinePublishRequestSource, false),
    OZV_TO(VirtualMachinePublishRequestSpec, false),
    OZV_TO(VirtualMachinePublishRequestStatus, false),
    OZV_FROM(VirtualMachinePublishRequestStatus, false),
    OZV_TO(VirtualMachinePublishRequestTarget, false),
    OZV_FROM(VirtualMachinePublishRequestTarget, false),
    OZV_TO(VirtualMachinePublishRequestTargetItem, false),
    OZV_FROM(VirtualMachinePublishRequestTargetItem, false),
    OZV_TO(VirtualMachinePublishRequestTargetLocation, false),
    OZV_FROM(VirtualMachinePublishRequestTargetLocation, false),
    OZV_TO(VirtualMachineReadinessProbeSpec, false),
    OZV_FROM(VirtualMachineReadinessProbeSpec, false),
    OZV_TO(VirtualMachineReservedSpec, false),
    OZV_FROM(VirtualMachineReservedSpec, false),
    OZV_TO(VirtualMachineResourceSpec, false),
    OZV_FROM(VirtualMachineResourceSpec, false),
    OZV_TO(VirtualMachineService, false),
    OZV_FROM(VirtualMachineService, false),
    OZV_TO(VirtualMachineServiceList, false),
    OZV_FROM(VirtualMachineServiceList, false),
    OZV_TO(VirtualMachineServicePort, false),
    OZV_FROM(VirtualMachineServicePort, false),
    OZV_TO(VirtualMachineServiceSpec, false),
    OZV_TO(VirtualMachineServiceStatus, false),
    OZV_FROM(VirtualMachineServiceStatus, false),
    OZV_TO(VirtualMachineSetResourcePolicy, false),
    OZV_FROM(VirtualMachineSetResourcePolicy, false),
    OZV_TO(VirtualMachineSetResourcePolicyList, false),
    OZV_FROM(VirtualMachineSetResourcePolicyList, false),
    OZV_TO(VirtualMachineSetResourcePolicySpec, false),
    OZV_FROM(VirtualMachineSetResourcePolicySpec, false),
    OZV_TO(VirtualMachineSetResourcePolicyStatus, false),
    OZV_FROM(VirtualMachineSetResourcePolicyStatus, false),
    OZV_TO(VirtualMachineSpec, false),
    OZV_TO(VirtualMachineTemplate, false),
    OZV_FROM(VirtualMachineTemplate, false),
    OZV_TO(VirtualMachineVolume, false),
    OZV_TO(VirtualMachineVolumeSource, false),
    OZV_FROM(VirtualMachineVolumeSource, false),
    OZV_TO(VirtualMachineWebConsoleRequest, false),
    OZV_FROM(VirtualMachineWebConsoleRequest, false),
    OZV_TO(VirtualMachineWebConsoleRequestList, false),
    OZV_FROM(VirtualMachineWebConsoleRequestList, false),
    OZV_TO(VirtualMachineWebConsoleRequestSpec, false),
    OZV_FROM(VirtualMachineWebConsoleRequestSpec, false),
    OZV_TO(VirtualMachineWebConsoleRequestStatus, false),
    OZV_FROM(VirtualMachineWebConsoleRequestStatus, false),
    // Written by hand.
    OZV_TO(VirtualMachineStatus, true),
    OZV_TO(VirtualMachineVolumeStatus, true),
    OZV_TO(VirtualMachine, true),
    OZV_FROM(PersistentVolumeClaimVolumeSource, true),
    OZV_FROM(VirtualMachineAdvancedSpec, true),
    OZV_FROM(VirtualMachineBootstrapCloudInitSpec, true),
    OZV_FROM(VirtualMachineBootstrapLinuxPrepSpec, true),
    OZV_FROM(VirtualMachineBootstrapSpec, true),
    OZV_FROM(VirtualMachineBootstrapSysprepSpec, true),
    OZV_FROM(VirtualMachineCryptoSpec, true),
    OZV_FROM(VirtualMachineImageStatus, true),
    OZV_FROM(VirtualMachineNetworkConfigDNSStatus, true),
    OZV_FROM(VirtualMachineNetworkInterfaceSpec, true),
    OZV_FROM(VirtualMachineNetworkSpec, true),
    OZV_FROM(VirtualMachinePublishRequestSpec, true),
    OZV_FROM(VirtualMachineServiceSpec, true),
    OZV_FROM(VirtualMachineSpec, true),
    OZV_FROM(VirtualMachineStatus, true),
    OZV_FROM(VirtualMachineVolumeStatus, true),
    OZV_FROM(VirtualMachineVolume, true),
    OZV_FROM(VirtualMachine, true),
};

#undef OZV_TO
#undef OZV_FROM

}  // namespace

std::span<const registry::Conversion> ConversionTable() { return kConversionTable; }

::platform::errors::Status RegisterConversions(registry::Scheme& scheme) {
  return RegisterConversionTable(scheme, kConversionTable);
}

::platform::errors::Status RegisterConversionTable(registry::Scheme& scheme, std::span<const registry::Conversion> table) {
  for (const auto& c : table) {
    auto st = c.handwritten ? scheme.AddConversionFunc(*c.in, *c.out, c.fn)
                            : scheme.AddGeneratedConversionFunc(*c.in, *c.out, c.fn);
    if (!st) return st;
  }
  return {};
}

}  // namespace gantrix::api::v1alpha2

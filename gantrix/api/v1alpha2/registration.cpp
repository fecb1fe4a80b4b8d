/*
 * Builds the table of conversions between this version's records and those of the v1alpha6 hub and
 * adds it to a type registry. An entry pairs the record types of both sides with an adapter that
 * turns the registry's untyped pointers into typed ones and calls the matching Convert_ function.
 * The table is filled once, on the first call of ConversionTable, and later calls share it.
 * Registration walks it in order and stops at the first refusal; the flag in an entry decides
 * which of the registry's two add functions takes it.
 */
#include "gantrix/api/v1alpha2/registration.h"

#include <vector>

#include "gantrix/api/v1alpha2/conversion.h"

namespace gantrix::api::v1alpha2 {

namespace {

namespace registry = ::pkg::api::runtime;

// Calls `Fn` with the records at `in` and `out`. The registry picks an entry by the record types
// of both sides, so the records are of exactly the entry's pair; the scope is handed on as is.
template <typename In, typename Out, ::platform::errors::Status (*Fn)(const In&, Out*, registry::ConversionScope*)>
::platform::errors::Status Adapt(const void* in, void* out, registry::ConversionScope* scope) {
  // Nothing is checked at run time: the casts are right only when the pointers come from objects
  // of exactly In and Out, and `in` must not be null since it is bound to a reference. Fn is a
  // template argument rather than stored data, so each conversion function gets an adapter of its
  // own, and all adapters share the one untyped signature the registry holds.
  return Fn(*static_cast<const In*>(in), static_cast<Out*>(out), scope);
}

// Pastes the entry together from the bare record name: AffinitySpec gives kAffinitySpecRecord on
// both sides and Convert_v1alpha2_AffinitySpec_To_v1alpha6_AffinitySpec as the function. The
// record therefore needs the same name in both versions, and a missing record or function stops
// the build. The unqualified names resolve to this version because the macro is expanded inside
// its namespace. The values are positional: source record, target record, adapter, flag.
#define OZV_TO(T, handwritten)                                                                               \
  registry::Conversion {                                                                                     \
    &codec::k##T##Record, &::gantrix::api::v1alpha6::codec::k##T##Record,                                     \
        &Adapt<T, ::gantrix::api::v1alpha6::T, &Convert_v1alpha2_##T##_To_v1alpha6_##T>, handwritten          \
  }
// The mirror of OZV_TO, with the hub as the source. The record pair and the template arguments of
// Adapt must be swapped together: wrong template arguments would not fit the Convert_ function and
// fail the build, but two records in the wrong order would compile, since both have the same type.
#define OZV_FROM(T, handwritten)                                                                             \
  registry::Conversion {                                                                                     \
    &::gantrix::api::v1alpha6::codec::k##T##Record, &codec::k##T##Record,                                     \
        &Adapt<::gantrix::api::v1alpha6::T, T, &Convert_v1alpha6_##T##_To_v1alpha2_##T>, handwritten          \
  }

// The table is made by code on first use rather than held as constant data: a constant table of
// pointers is relocated by the loader at every start of every program linking this version,
// whether or not it ever registers a conversion.
std::vector<registry::Conversion> MakeConversionTable() {
  std::vector<registry::Conversion> t;
  // One slot for each entry below, 189 generated and 21 by hand, so the pushes never reallocate.
  // The number is a capacity and not a limit: one entry more would still be stored, but the tests
  // expect a table of exactly 210.
  t.reserve(210);
  // The tests compare the order entry by entry. Where both ways are generated, the one to the hub
  // comes first and the way back right after it. 87 names have such a pair, 15 have only the first
  // half here, and 3 are left to the last block altogether: 2 * 87 + 15 = 189.
  t.push_back(OZV_TO(AffinitySpec, false));
  t.push_back(OZV_FROM(AffinitySpec, false));
  t.push_back(OZV_TO(ClusterVirtualMachineImage, false));
  t.push_back(OZV_FROM(ClusterVirtualMachineImage, false));
  t.push_back(OZV_TO(ClusterVirtualMachineImageList, false));
  t.push_back(OZV_FROM(ClusterVirtualMachineImageList, false));
  t.push_back(OZV_TO(DynamicSolvaneIODevice, false));
  t.push_back(OZV_FROM(DynamicSolvaneIODevice, false));
  t.push_back(OZV_TO(GroupMember, false));
  t.push_back(OZV_FROM(GroupMember, false));
  t.push_back(OZV_TO(GuestHeartbeatAction, false));
  t.push_back(OZV_FROM(GuestHeartbeatAction, false));
  t.push_back(OZV_TO(GuestInfoAction, false));
  t.push_back(OZV_FROM(GuestInfoAction, false));
  t.push_back(OZV_TO(InstanceStorage, false));
  t.push_back(OZV_FROM(InstanceStorage, false));
  t.push_back(OZV_TO(InstanceStorageVolume, false));
  t.push_back(OZV_FROM(InstanceStorageVolume, false));
  t.push_back(OZV_TO(InstanceVolumeClaimVolumeSource, false));
  t.push_back(OZV_FROM(InstanceVolumeClaimVolumeSource, false));
  t.push_back(OZV_TO(LoadBalancerIngress, false));
  t.push_back(OZV_FROM(LoadBalancerIngress, false));
  t.push_back(OZV_TO(LoadBalancerStatus, false));
  t.push_back(OZV_FROM(LoadBalancerStatus, false));
  t.push_back(OZV_TO(NetworkDeviceStatus, false));
  t.push_back(OZV_FROM(NetworkDeviceStatus, false));
  t.push_back(OZV_TO(NetworkStatus, false));
  t.push_back(OZV_FROM(NetworkStatus, false));
  t.push_back(OZV_TO(OVFProperty, false));
  t.push_back(OZV_FROM(OVFProperty, false));
  // No way back stands beside this one: it is written by hand, so its entry is in the last block
  // with the flag set. An OZV_FROM line here as well would list the same pair twice, once under
  // each flag.
  t.push_back(OZV_TO(PersistentVolumeClaimVolumeSource, false));
  t.push_back(OZV_TO(ResourcePoolSpec, false));
  t.push_back(OZV_FROM(ResourcePoolSpec, false));
  t.push_back(OZV_TO(ResourcePoolStatus, false));
  t.push_back(OZV_FROM(ResourcePoolStatus, false));
  t.push_back(OZV_TO(TCPSocketAction, false));
  t.push_back(OZV_FROM(TCPSocketAction, false));
  t.push_back(OZV_TO(VGPUDevice, false));
  t.push_back(OZV_FROM(VGPUDevice, false));
  t.push_back(OZV_TO(VMAffinitySpec, false));
  t.push_back(OZV_FROM(VMAffinitySpec, false));
  t.push_back(OZV_TO(VMAffinityTerm, false));
  t.push_back(OZV_FROM(VMAffinityTerm, false));
  t.push_back(OZV_TO(VMAntiAffinitySpec, false));
  t.push_back(OZV_FROM(VMAntiAffinitySpec, false));
  t.push_back(OZV_TO(NimbaraClusterModuleStatus, false));
  t.push_back(OZV_FROM(NimbaraClusterModuleStatus, false));
  t.push_back(OZV_TO(VirtualDevices, false));
  t.push_back(OZV_FROM(VirtualDevices, false));
  // From here to the sysprep entry only the direction to the hub is generated; the five ways back
  // are in the last block.
  t.push_back(OZV_TO(VirtualMachineAdvancedSpec, false));
  t.push_back(OZV_TO(VirtualMachineBootstrapCloudInitSpec, false));
  t.push_back(OZV_TO(VirtualMachineBootstrapLinuxPrepSpec, false));
  t.push_back(OZV_TO(VirtualMachineBootstrapSpec, false));
  t.push_back(OZV_TO(VirtualMachineBootstrapSysprepSpec, false));
  t.push_back(OZV_TO(VirtualMachineBootstrapPelboConfigSpec, false));
  t.push_back(OZV_FROM(VirtualMachineBootstrapPelboConfigSpec, false));
  t.push_back(OZV_TO(VirtualMachineClass, false));
  t.push_back(OZV_FROM(VirtualMachineClass, false));
  t.push_back(OZV_TO(VirtualMachineClassHardware, false));
  t.push_back(OZV_FROM(VirtualMachineClassHardware, false));
  t.push_back(OZV_TO(VirtualMachineClassList, false));
  t.push_back(OZV_FROM(VirtualMachineClassList, false));
  t.push_back(OZV_TO(VirtualMachineClassPolicies, false));
  t.push_back(OZV_FROM(VirtualMachineClassPolicies, false));
  t.push_back(OZV_TO(VirtualMachineClassResources, false));
  t.push_back(OZV_FROM(VirtualMachineClassResources, false));
  t.push_back(OZV_TO(VirtualMachineClassSpec, false));
  t.push_back(OZV_FROM(VirtualMachineClassSpec, false));
  t.push_back(OZV_TO(VirtualMachineClassStatus, false));
  t.push_back(OZV_FROM(VirtualMachineClassStatus, false));
  t.push_back(OZV_TO(VirtualMachineCryptoSpec, false));
  t.push_back(OZV_TO(VirtualMachineGroup, false));
  t.push_back(OZV_FROM(VirtualMachineGroup, false));
  t.push_back(OZV_TO(VirtualMachineGroupBootOrderGroup, false));
  t.push_back(OZV_FROM(VirtualMachineGroupBootOrderGroup, false));
  t.push_back(OZV_TO(VirtualMachineGroupList, false));
  t.push_back(OZV_FROM(VirtualMachineGroupList, false));
  t.push_back(OZV_TO(VirtualMachineGroupMemberStatus, false));
  t.push_back(OZV_FROM(VirtualMachineGroupMemberStatus, false));
  t.push_back(OZV_TO(VirtualMachineGroupPlacementDatastoreStatus, false));
  t.push_back(OZV_FROM(VirtualMachineGroupPlacementDatastoreStatus, false));
  t.push_back(OZV_TO(VirtualMachineGroupSpec, false));
  t.push_back(OZV_FROM(VirtualMachineGroupSpec, false));
  t.push_back(OZV_TO(VirtualMachineGroupStatus, false));
  t.push_back(OZV_FROM(VirtualMachineGroupStatus, false));
  t.push_back(OZV_TO(VirtualMachineImage, false));
  t.push_back(OZV_FROM(VirtualMachineImage, false));
  t.push_back(OZV_TO(VirtualMachineImageList, false));
  t.push_back(OZV_FROM(VirtualMachineImageList, false));
  t.push_back(OZV_TO(VirtualMachineImageOSInfo, false));
  t.push_back(OZV_FROM(VirtualMachineImageOSInfo, false));
  t.push_back(OZV_TO(VirtualMachineImageProductInfo, false));
  t.push_back(OZV_FROM(VirtualMachineImageProductInfo, false));
  t.push_back(OZV_TO(VirtualMachineImageSpec, false));
  t.push_back(OZV_FROM(VirtualMachineImageSpec, false));
  t.push_back(OZV_TO(VirtualMachineImageStatus, false));
  // The list is generated both ways although VirtualMachine itself is written by hand in both
  // directions, which is why that name has no entry in this block.
  t.push_back(OZV_TO(VirtualMachineList, false));
  t.push_back(OZV_FROM(VirtualMachineList, false));
  t.push_back(OZV_TO(VirtualMachineNetworkConfigDHCPOptionsStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkConfigDHCPOptionsStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkConfigDHCPStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkConfigDHCPStatus, false));
  // Of the network configuration records only this one has a handwritten way back.
  t.push_back(OZV_TO(VirtualMachineNetworkConfigDNSStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkConfigInterfaceIPStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkConfigInterfaceIPStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkConfigInterfaceStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkConfigInterfaceStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkConfigStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkConfigStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkDHCPOptionsStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkDHCPOptionsStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkDHCPStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkDHCPStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkDNSStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkDNSStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkIPRouteGatewayStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkIPRouteGatewayStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkIPRouteStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkIPRouteStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkIPStackStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkIPStackStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkInterfaceIPAddrStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkInterfaceIPAddrStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkInterfaceIPStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkInterfaceIPStatus, false));
  // The interface spec and, below, the network spec lack their way back here, while the status
  // records around them have both.
  t.push_back(OZV_TO(VirtualMachineNetworkInterfaceSpec, false));
  t.push_back(OZV_TO(VirtualMachineNetworkInterfaceStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkInterfaceStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkRouteSpec, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkRouteSpec, false));
  t.push_back(OZV_TO(VirtualMachineNetworkRouteStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkRouteStatus, false));
  t.push_back(OZV_TO(VirtualMachineNetworkSpec, false));
  t.push_back(OZV_TO(VirtualMachineNetworkStatus, false));
  t.push_back(OZV_FROM(VirtualMachineNetworkStatus, false));
  t.push_back(OZV_TO(VirtualMachinePlacementStatus, false));
  t.push_back(OZV_FROM(VirtualMachinePlacementStatus, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequest, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequest, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestList, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestList, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestSource, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestSource, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestSpec, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestStatus, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestStatus, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestTarget, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestTarget, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestTargetItem, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestTargetItem, false));
  t.push_back(OZV_TO(VirtualMachinePublishRequestTargetLocation, false));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestTargetLocation, false));
  t.push_back(OZV_TO(VirtualMachineReadinessProbeSpec, false));
  t.push_back(OZV_FROM(VirtualMachineReadinessProbeSpec, false));
  t.push_back(OZV_TO(VirtualMachineReservedSpec, false));
  t.push_back(OZV_FROM(VirtualMachineReservedSpec, false));
  t.push_back(OZV_TO(VirtualMachineResourceSpec, false));
  t.push_back(OZV_FROM(VirtualMachineResourceSpec, false));
  t.push_back(OZV_TO(VirtualMachineService, false));
  t.push_back(OZV_FROM(VirtualMachineService, false));
  t.push_back(OZV_TO(VirtualMachineServiceList, false));
  t.push_back(OZV_FROM(VirtualMachineServiceList, false));
  t.push_back(OZV_TO(VirtualMachineServicePort, false));
  t.push_back(OZV_FROM(VirtualMachineServicePort, false));
  t.push_back(OZV_TO(VirtualMachineServiceSpec, false));
  t.push_back(OZV_TO(VirtualMachineServiceStatus, false));
  t.push_back(OZV_FROM(VirtualMachineServiceStatus, false));
  t.push_back(OZV_TO(VirtualMachineSetResourcePolicy, false));
  t.push_back(OZV_FROM(VirtualMachineSetResourcePolicy, false));
  t.push_back(OZV_TO(VirtualMachineSetResourcePolicyList, false));
  t.push_back(OZV_FROM(VirtualMachineSetResourcePolicyList, false));
  t.push_back(OZV_TO(VirtualMachineSetResourcePolicySpec, false));
  t.push_back(OZV_FROM(VirtualMachineSetResourcePolicySpec, false));
  t.push_back(OZV_TO(VirtualMachineSetResourcePolicyStatus, false));
  t.push_back(OZV_FROM(VirtualMachineSetResourcePolicyStatus, false));
  // The spec goes to the hub by generated code and comes back by hand, so this one name has an
  // entry of each kind.
  t.push_back(OZV_TO(VirtualMachineSpec, false));
  t.push_back(OZV_TO(VirtualMachineTemplate, false));
  t.push_back(OZV_FROM(VirtualMachineTemplate, false));
  // VirtualMachineVolume is generated to the hub only, VirtualMachineVolumeSource both ways, and
  // VirtualMachineVolumeStatus not at all.
  t.push_back(OZV_TO(VirtualMachineVolume, false));
  t.push_back(OZV_TO(VirtualMachineVolumeSource, false));
  t.push_back(OZV_FROM(VirtualMachineVolumeSource, false));
  t.push_back(OZV_TO(VirtualMachineWebConsoleRequest, false));
  t.push_back(OZV_FROM(VirtualMachineWebConsoleRequest, false));
  t.push_back(OZV_TO(VirtualMachineWebConsoleRequestList, false));
  t.push_back(OZV_FROM(VirtualMachineWebConsoleRequestList, false));
  t.push_back(OZV_TO(VirtualMachineWebConsoleRequestSpec, false));
  t.push_back(OZV_FROM(VirtualMachineWebConsoleRequestSpec, false));
  t.push_back(OZV_TO(VirtualMachineWebConsoleRequestStatus, false));
  t.push_back(OZV_FROM(VirtualMachineWebConsoleRequestStatus, false));
    // Written by hand.
  t.push_back(OZV_TO(VirtualMachineStatus, true));
  // This block follows the order of the full function names, where an underscore sorts after the
  // capital letters. VirtualMachineStatus_To and VirtualMachineVolumeStatus_To thus come before
  // VirtualMachine_To, and in the block's second part VolumeStatus comes before Volume.
  t.push_back(OZV_TO(VirtualMachineVolumeStatus, true));
  t.push_back(OZV_TO(VirtualMachine, true));
  // From here on the 18 function names begin with Convert_v1alpha6_. Fifteen of them complete a
  // pair begun in the generated block; the other three, for the status, the volume status and the
  // machine itself, match the three handwritten entries above.
  t.push_back(OZV_FROM(PersistentVolumeClaimVolumeSource, true));
  t.push_back(OZV_FROM(VirtualMachineAdvancedSpec, true));
  t.push_back(OZV_FROM(VirtualMachineBootstrapCloudInitSpec, true));
  t.push_back(OZV_FROM(VirtualMachineBootstrapLinuxPrepSpec, true));
  t.push_back(OZV_FROM(VirtualMachineBootstrapSpec, true));
  t.push_back(OZV_FROM(VirtualMachineBootstrapSysprepSpec, true));
  t.push_back(OZV_FROM(VirtualMachineCryptoSpec, true));
  t.push_back(OZV_FROM(VirtualMachineImageStatus, true));
  t.push_back(OZV_FROM(VirtualMachineNetworkConfigDNSStatus, true));
  t.push_back(OZV_FROM(VirtualMachineNetworkInterfaceSpec, true));
  t.push_back(OZV_FROM(VirtualMachineNetworkSpec, true));
  t.push_back(OZV_FROM(VirtualMachinePublishRequestSpec, true));
  t.push_back(OZV_FROM(VirtualMachineServiceSpec, true));
  t.push_back(OZV_FROM(VirtualMachineSpec, true));
  t.push_back(OZV_FROM(VirtualMachineStatus, true));
  t.push_back(OZV_FROM(VirtualMachineVolumeStatus, true));
  t.push_back(OZV_FROM(VirtualMachineVolume, true));
  // Index 209, the last entry; the refusal test uses it to reach the handwritten branch of the
  // registration.
  t.push_back(OZV_FROM(VirtualMachine, true));
  return t;
}

#undef OZV_TO
#undef OZV_FROM

}  // namespace

// The span views a static vector that nothing modifies, so it stays valid and unchanged until
// static objects are destroyed at exit. A caller that wants to alter an entry must copy the table
// first.
std::span<const registry::Conversion> ConversionTable() {
  // The language runs this initialisation once even when several threads call at the same time;
  // the others wait until the table is complete.
  static const std::vector<registry::Conversion> table = MakeConversionTable();
  return table;
}

::platform::errors::Status RegisterConversions(registry::Scheme& scheme) {
  return RegisterConversionTable(scheme, ConversionTable());
}

::platform::errors::Status RegisterConversionTable(registry::Scheme& scheme, std::span<const registry::Conversion> table) {
  for (const auto& c : table) {
    // The record pointers are dereferenced here and must not be null, whereas the function pointer
    // is handed on as it is, and the registry refuses a null one.
    auto st = c.handwritten ? scheme.AddConversionFunc(*c.in, *c.out, c.fn)
                            : scheme.AddGeneratedConversionFunc(*c.in, *c.out, c.fn);
    // The error goes back unchanged and nothing is undone: when the entry at index 100 is refused,
    // those at 0 to 99 stay in the scheme and those from 101 on are not tried.
    if (!st) return st;
  }
  // Reached when no entry was refused, which includes an empty table.
  return {};
}

}  // namespace gantrix::api::v1alpha2

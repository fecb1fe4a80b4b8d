/*
 * Checks where v1alpha2 and v1alpha6 use one C++ type for a record and where they have two. The
 * first two tests hold tables of type comparisons, checked in a loop: records that a conversion
 * takes over whole must be one type, the others must differ. The third test covers what follows
 * from sharing a type: an object has to carry the version it was made for, so its `Type()` is
 * followed through construction, copying and parsing. It ends by showing that lists of both
 * versions can hold the same storage.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "gantrix/api/v1alpha2/types.h"
#include "gantrix/api/v1alpha6/types.h"
#include "pkg/api/runtime/scheme.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;
namespace runtime = ::pkg::api::runtime;

// Turns a type comparison into a plain `bool`, so that a mismatch becomes a failed row with a name
// at run time and does not stop the build.
template <typename A, typename B>
constexpr bool kSame = std::is_same_v<A, B>;

// One compared pair. Whether `same` should be true depends on the table the row stands in, not on
// the row.
struct Row {
  // Printed on failure, as the `bool` alone no longer tells which types were compared.
  const char* name;
  bool same;
};

// Versions can share storage only if the element type is the same on both sides, so splitting one
// of these types would take away the plain assignment of the record or of a list of it. A new
// record that conversions hand over unconverted belongs in this table.
TEST(Shapes, RecordsTakenOverWholeAreTheHubsTypes) {
  // Every record that a conversion takes over whole (optional records and lists of them, and the
  // records under them): one type for both versions.
  const Row taken_over[] = {
      {"AffinitySpec", kSame<AffinitySpec, hub::AffinitySpec>},
      {"VirtualMachineReadinessProbeSpec", kSame<VirtualMachineReadinessProbeSpec, hub::VirtualMachineReadinessProbeSpec>},
      {"VirtualMachineReservedSpec", kSame<VirtualMachineReservedSpec, hub::VirtualMachineReservedSpec>},
      {"VMAffinitySpec", kSame<VMAffinitySpec, hub::VMAffinitySpec>},
      {"VMAntiAffinitySpec", kSame<VMAntiAffinitySpec, hub::VMAntiAffinitySpec>},
      {"VMAffinityTerm", kSame<VMAffinityTerm, hub::VMAffinityTerm>},
      {"TCPSocketAction", kSame<TCPSocketAction, hub::TCPSocketAction>},
      {"GuestHeartbeatAction", kSame<GuestHeartbeatAction, hub::GuestHeartbeatAction>},
      {"GuestInfoAction", kSame<GuestInfoAction, hub::GuestInfoAction>},
      {"InstanceVolumeClaimVolumeSource", kSame<InstanceVolumeClaimVolumeSource, hub::InstanceVolumeClaimVolumeSource>},
      {"VirtualMachineBootstrapPelboConfigSpec",
       kSame<VirtualMachineBootstrapPelboConfigSpec, hub::VirtualMachineBootstrapPelboConfigSpec>},
      {"VirtualMachineNetworkRouteSpec", kSame<VirtualMachineNetworkRouteSpec, hub::VirtualMachineNetworkRouteSpec>},
      {"VirtualMachineNetworkInterfaceIPStatus",
       kSame<VirtualMachineNetworkInterfaceIPStatus, hub::VirtualMachineNetworkInterfaceIPStatus>},
      {"VirtualMachineNetworkDHCPStatus", kSame<VirtualMachineNetworkDHCPStatus, hub::VirtualMachineNetworkDHCPStatus>},
      {"VirtualMachineNetworkInterfaceIPAddrStatus",
       kSame<VirtualMachineNetworkInterfaceIPAddrStatus, hub::VirtualMachineNetworkInterfaceIPAddrStatus>},
      {"VirtualMachineNetworkIPRouteStatus", kSame<VirtualMachineNetworkIPRouteStatus, hub::VirtualMachineNetworkIPRouteStatus>},
      {"VirtualMachineNetworkConfigInterfaceIPStatus",
       kSame<VirtualMachineNetworkConfigInterfaceIPStatus, hub::VirtualMachineNetworkConfigInterfaceIPStatus>},
      {"VirtualMachineNetworkConfigDHCPStatus",
       kSame<VirtualMachineNetworkConfigDHCPStatus, hub::VirtualMachineNetworkConfigDHCPStatus>},
      {"VirtualMachineNetworkConfigDHCPOptionsStatus",
       kSame<VirtualMachineNetworkConfigDHCPOptionsStatus, hub::VirtualMachineNetworkConfigDHCPOptionsStatus>},
      {"NetworkDeviceStatus", kSame<NetworkDeviceStatus, hub::NetworkDeviceStatus>},
      {"VirtualMachineClass", kSame<VirtualMachineClass, hub::VirtualMachineClass>},
      {"VGPUDevice", kSame<VGPUDevice, hub::VGPUDevice>},
      {"DynamicSolvaneIODevice", kSame<DynamicSolvaneIODevice, hub::DynamicSolvaneIODevice>},
      {"InstanceStorageVolume", kSame<InstanceStorageVolume, hub::InstanceStorageVolume>},
      {"OVFProperty", kSame<OVFProperty, hub::OVFProperty>},
      {"VirtualMachineGroup", kSame<VirtualMachineGroup, hub::VirtualMachineGroup>},
      {"VirtualMachineGroupBootOrderGroup", kSame<VirtualMachineGroupBootOrderGroup, hub::VirtualMachineGroupBootOrderGroup>},
      {"GroupMember", kSame<GroupMember, hub::GroupMember>},
      {"VirtualMachineGroupMemberStatus", kSame<VirtualMachineGroupMemberStatus, hub::VirtualMachineGroupMemberStatus>},
      {"VirtualMachinePlacementStatus", kSame<VirtualMachinePlacementStatus, hub::VirtualMachinePlacementStatus>},
      {"VirtualMachineGroupPlacementDatastoreStatus",
       kSame<VirtualMachineGroupPlacementDatastoreStatus, hub::VirtualMachineGroupPlacementDatastoreStatus>},
      {"VirtualMachinePublishRequestSource", kSame<VirtualMachinePublishRequestSource, hub::VirtualMachinePublishRequestSource>},
      {"VirtualMachinePublishRequestTarget", kSame<VirtualMachinePublishRequestTarget, hub::VirtualMachinePublishRequestTarget>},
      {"VirtualMachineServicePort", kSame<VirtualMachineServicePort, hub::VirtualMachineServicePort>},
      {"LoadBalancerIngress", kSame<LoadBalancerIngress, hub::LoadBalancerIngress>},
      {"VirtualMachineSetResourcePolicy", kSame<VirtualMachineSetResourcePolicy, hub::VirtualMachineSetResourcePolicy>},
      {"ResourcePoolStatus", kSame<ResourcePoolStatus, hub::ResourcePoolStatus>},
      {"NimbaraClusterModuleStatus", kSame<NimbaraClusterModuleStatus, hub::NimbaraClusterModuleStatus>},
      {"VirtualMachineWebConsoleRequest", kSame<VirtualMachineWebConsoleRequest, hub::VirtualMachineWebConsoleRequest>},
      {"VirtualMachineClassList", kSame<VirtualMachineClassList, hub::VirtualMachineClassList>},
      {"VirtualMachineGroupList", kSame<VirtualMachineGroupList, hub::VirtualMachineGroupList>},
      {"VirtualMachineSetResourcePolicyList", kSame<VirtualMachineSetResourcePolicyList, hub::VirtualMachineSetResourcePolicyList>},
      {"VirtualMachineWebConsoleRequestList", kSame<VirtualMachineWebConsoleRequestList, hub::VirtualMachineWebConsoleRequestList>},
      {"common.LocalObjectRef", kSame<common::LocalObjectRef, hub::common::LocalObjectRef>},
      {"common.KeyValuePair", kSame<common::KeyValuePair, hub::common::KeyValuePair>},
      {"common.KeyValueOrSecretKeySelectorPair",
       kSame<common::KeyValueOrSecretKeySelectorPair, hub::common::KeyValueOrSecretKeySelectorPair>},
      {"common.SecretKeySelector", kSame<common::SecretKeySelector, hub::common::SecretKeySelector>},
      {"common.PartialObjectRef", kSame<common::PartialObjectRef, hub::common::PartialObjectRef>},
      {"cloudinit.CloudConfig", kSame<cloudinit::CloudConfig, hub::cloudinit::CloudConfig>},
  };
  // `EXPECT_TRUE` goes on after a failure, so one run names all the rows that no longer match.
  for (const auto& r : taken_over) EXPECT_TRUE(r.same) << r.name;
}

// The reverse of the table above: these pairs must stay distinct. Equal fields do not make two
// records one type, since C++ goes by the declaration, so a record can belong here even when its
// own fields look alike in both versions.
TEST(Shapes, RecordsConvertedOrOfAnotherShapeHaveATypePerVersion) {
  const Row apart[] = {
      // a conversion written by hand in one direction or both
      {"VirtualMachine", kSame<VirtualMachine, hub::VirtualMachine>},
      {"VirtualMachineStatus", kSame<VirtualMachineStatus, hub::VirtualMachineStatus>},
      {"VirtualMachineVolumeStatus", kSame<VirtualMachineVolumeStatus, hub::VirtualMachineVolumeStatus>},
      {"VirtualMachineSpec", kSame<VirtualMachineSpec, hub::VirtualMachineSpec>},
      {"VirtualMachineVolume", kSame<VirtualMachineVolume, hub::VirtualMachineVolume>},
      {"PersistentVolumeClaimVolumeSource", kSame<PersistentVolumeClaimVolumeSource, hub::PersistentVolumeClaimVolumeSource>},
      {"VirtualMachineCryptoSpec", kSame<VirtualMachineCryptoSpec, hub::VirtualMachineCryptoSpec>},
      {"VirtualMachineAdvancedSpec", kSame<VirtualMachineAdvancedSpec, hub::VirtualMachineAdvancedSpec>},
      {"VirtualMachineBootstrapSpec", kSame<VirtualMachineBootstrapSpec, hub::VirtualMachineBootstrapSpec>},
      {"VirtualMachineBootstrapCloudInitSpec",
       kSame<VirtualMachineBootstrapCloudInitSpec, hub::VirtualMachineBootstrapCloudInitSpec>},
      {"VirtualMachineBootstrapLinuxPrepSpec",
       kSame<VirtualMachineBootstrapLinuxPrepSpec, hub::VirtualMachineBootstrapLinuxPrepSpec>},
      {"VirtualMachineBootstrapSysprepSpec", kSame<VirtualMachineBootstrapSysprepSpec, hub::VirtualMachineBootstrapSysprepSpec>},
      {"VirtualMachineNetworkSpec", kSame<VirtualMachineNetworkSpec, hub::VirtualMachineNetworkSpec>},
      {"VirtualMachineNetworkInterfaceSpec", kSame<VirtualMachineNetworkInterfaceSpec, hub::VirtualMachineNetworkInterfaceSpec>},
      {"VirtualMachineNetworkConfigDNSStatus",
       kSame<VirtualMachineNetworkConfigDNSStatus, hub::VirtualMachineNetworkConfigDNSStatus>},
      {"VirtualMachineImageStatus", kSame<VirtualMachineImageStatus, hub::VirtualMachineImageStatus>},
      {"VirtualMachinePublishRequestSpec", kSame<VirtualMachinePublishRequestSpec, hub::VirtualMachinePublishRequestSpec>},
      {"VirtualMachineServiceSpec", kSame<VirtualMachineServiceSpec, hub::VirtualMachineServiceSpec>},
      {"sysprep.Sysprep", kSame<sysprep::Sysprep, hub::sysprep::Sysprep>},
      // the same fields in another order
      {"VirtualMachineNetworkDNSStatus", kSame<VirtualMachineNetworkDNSStatus, hub::VirtualMachineNetworkDNSStatus>},
      // a field of one version only
      {"sysprep.Identification", kSame<sysprep::Identification, hub::sysprep::Identification>},
      // holding a record of its own type per version
      {"VirtualMachineNetworkInterfaceStatus",
       kSame<VirtualMachineNetworkInterfaceStatus, hub::VirtualMachineNetworkInterfaceStatus>},
      {"VirtualMachineNetworkIPStackStatus", kSame<VirtualMachineNetworkIPStackStatus, hub::VirtualMachineNetworkIPStackStatus>},
      {"VirtualMachineNetworkStatus", kSame<VirtualMachineNetworkStatus, hub::VirtualMachineNetworkStatus>},
      {"VirtualMachineTemplate", kSame<VirtualMachineTemplate, hub::VirtualMachineTemplate>},
      {"VirtualMachineImage", kSame<VirtualMachineImage, hub::VirtualMachineImage>},
      {"VirtualMachineServiceList", kSame<VirtualMachineServiceList, hub::VirtualMachineServiceList>},
  };
  // A row fails once both names lead to one type, for example when a v1alpha2 record is turned
  // into an alias of the hub's.
  for (const auto& r : apart) EXPECT_FALSE(r.same) << r.name;
}

// `Type()` is compared by address, so these checks ask for the very record of one version and
// would not accept an equal one from the other.
TEST(Shapes, ObjectsOfTheSharedKindsKnowTheirVersion) {
  // The class kind is one C++ type for both versions, so plain construction cannot tell that the
  // v1alpha2 name was used, and reports the hub's record.
  EXPECT_EQ(&VirtualMachineClass{}.Type(), &hub::codec::kVirtualMachineClassRecord);
  // An object that has to report v1alpha2 comes from the `New` function; constructing the shared
  // kind directly gives the hub's version, as the line above shows.
  EXPECT_EQ(&NewVirtualMachineClass().Type(), &codec::kVirtualMachineClassRecord);
  EXPECT_EQ(&NewVirtualMachineClassList().Type(), &codec::kVirtualMachineClassListRecord);

  // Made by this version's table: the registry's factory, a copy, the items of a list read.
  for (const auto* type : KindPrototypes()) {
    // `make` is handed the record it was reached through, so the new object can report that one
    // and not a default.
    auto obj = type->make(*type);
    EXPECT_EQ(&obj->Type(), type) << type->name;
    // For a shared kind, a copy made by the default constructor alone would report the hub's
    // record, so copying has to carry the type across.
    EXPECT_EQ(&obj->DeepCopyObject()->Type(), type) << type->name;
  }
  auto list = NewVirtualMachineGroupList();
  // The JSON names neither kind nor version, so the items can only get their type from the list
  // they are read into. A failed read ends the test, as the checks below dereference `items`.
  ASSERT_TRUE(runtime::Unmarshal(R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})", list));
  // Guards `at(1)` below and keeps the loop from passing over an empty list without checking
  // anything.
  ASSERT_EQ(list.items->size(), 2u);
  for (const auto& g : *list.items) EXPECT_EQ(&g.Type(), &codec::kVirtualMachineGroupRecord);
  // Looks at the second item, so a copy that set the type only on the first would be caught.
  EXPECT_EQ(&list.DeepCopy()->items->at(1).Type(), &codec::kVirtualMachineGroupRecord);

  // The hub's list can take this version's items over whole: one storage, both see a change.
  hub::VirtualMachineGroupList taken;
  // Works because the group kind is one type for both versions; the assignment adds a second
  // holder and copies no items.
  taken.items = list.items;
  (*taken.items)[0].spec.group_name = "parent";
  // The write went through `taken` and is read through `list`, so writing does not split shared
  // storage. This is why the restore steps clone a shared list themselves before changing its
  // items.
  EXPECT_EQ((*list.items)[0].spec.group_name, "parent");
  // Rules out that the two lists merely hold equal values: they are still one storage after the
  // write.
  EXPECT_TRUE(taken.items.SharesWith(list.items));
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

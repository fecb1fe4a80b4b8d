/*
 * Pins the v1alpha2 types as clients meet them: the JSON written for each kind, the kinds
 * registered and their order, the accessors, and single records whose encoding has an edge. Some
 * of these types are the hub's own, used in both versions, so several cases check that the
 * version's own codec table or scheme entry is applied. The kind tests all start from
 * KindPrototypes or AddToScheme, and a new kind has to show up in their expected lists.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "gantrix/api/v1alpha2/types.h"
#include "gantrix/api/v1alpha6/types.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/scheme.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace apitest = ::pkg::api::apitest;

// Compares the wire forms of all prototypes with a stored text, so a renamed, reordered or newly
// omitted member shows as a diff.
TEST(Kinds, GoldenWireForms) {
  auto got = apitest::WireForms(KindPrototypes());
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

namespace gantrix::api::v1alpha2 {
namespace {

namespace runtime = ::pkg::api::runtime;


TEST(Registration, ObjectTypesInOrder) {
  // Vector equality makes the order count as well as the names. The 18 entries are nine kinds,
  // each followed by its list.
  const std::vector<std::string> older = {
      "VirtualMachine", "VirtualMachineList", "VirtualMachineClass", "VirtualMachineClassList",
      "VirtualMachineGroup", "VirtualMachineGroupList", "VirtualMachineImage", "VirtualMachineImageList",
      "ClusterVirtualMachineImage", "ClusterVirtualMachineImageList", "VirtualMachinePublishRequest",
      "VirtualMachinePublishRequestList", "VirtualMachineService", "VirtualMachineServiceList",
      "VirtualMachineSetResourcePolicy", "VirtualMachineSetResourcePolicyList", "VirtualMachineWebConsoleRequest",
      "VirtualMachineWebConsoleRequestList"};
  EXPECT_EQ(apitest::KindNames(KindPrototypes()), older);
  const std::vector<std::string> hub = {
      "VirtualMachine", "VirtualMachineList", "VirtualMachineClass", "VirtualMachineClassList",
      "VirtualMachineClassInstance", "VirtualMachineClassInstanceList", "VirtualMachineGroupPublishRequest",
      "VirtualMachineGroupPublishRequestList", "VirtualMachineGroup", "VirtualMachineGroupList",
      "VirtualMachineImage", "VirtualMachineImageList", "ClusterVirtualMachineImage",
      "ClusterVirtualMachineImageList", "VirtualMachineImageCache", "VirtualMachineImageCacheList",
      "VirtualMachinePublishRequest", "VirtualMachinePublishRequestList", "VirtualMachineReplicaSet",
      "VirtualMachineReplicaSetList", "VirtualMachineReservedProfile", "VirtualMachineReservedProfileList",
      "VirtualMachineService", "VirtualMachineServiceList", "VirtualMachineSetResourcePolicy",
      "VirtualMachineSetResourcePolicyList", "VirtualMachineSnapshot", "VirtualMachineSnapshotList",
      "VirtualMachineWebConsoleRequest", "VirtualMachineWebConsoleRequestList"};
  // The hub's 30 names are the older 18 plus six more kinds with their lists: class instance,
  // group publish request, image cache, replica set, reserved profile and snapshot.
  EXPECT_EQ(apitest::KindNames(v1alpha6::KindPrototypes()), hub);
}

TEST(Registration, AddToSchemeKnowsTheOlderKindsOnly) {
  runtime::Scheme scheme("test");
  ASSERT_TRUE(AddToScheme(scheme));
  const runtime::GroupVersionKind list{"gantrix.corvan.com", "v1alpha2", "VirtualMachineClassList"};
  // Compares addresses: the scheme must hand out this version's own record for the list, not
  // merely an equal one.
  EXPECT_EQ(scheme.TypeFor(list), &codec::kVirtualMachineClassListRecord);
  auto obj = scheme.New(list);
  ASSERT_TRUE(obj) << obj.error().Message();
  // New returns a base pointer, so the cast proves which concrete type was made.
  EXPECT_NE(dynamic_cast<VirtualMachineClassList*>(obj->get()), nullptr);
  // Registering v1alpha2 must not bring in the hub's version, even though some types are common to
  // both, and a kind that only the hub has must stay unknown.
  EXPECT_TRUE(scheme.KnownTypes({"gantrix.corvan.com", "v1alpha6"}).empty());
  EXPECT_FALSE(scheme.Recognizes({"gantrix.corvan.com", "v1alpha2", "VirtualMachineSnapshot"}));
  // The standard meta kinds come with the group version.
  EXPECT_GT(scheme.KnownTypes({"gantrix.corvan.com", "v1alpha2"}).size(), 18u);
  // Typed decoding of a class as a cluster sends it.
  auto decoded = scheme.Decode(
      R"({"apiVersion":"gantrix.corvan.com/v1alpha2","kind":"VirtualMachineClass","metadata":{"name":"small"},)"
      R"("spec":{"hardware":{"cpus":2,"memory":"4Gi"}}})");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The kind named in the JSON selects the type. The quantity is compared through its text, which
  // must come back as the "4Gi" that was sent.
  auto* cls = dynamic_cast<VirtualMachineClass*>(decoded->get());
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->spec.hardware.cpus, 2);
  EXPECT_EQ(cls->spec.hardware.memory.String(), "4Gi");
}

TEST(Accessors, OlderKinds) {
  VirtualMachine vm;
  vm.metadata.namespace_ = "prod";
  vm.metadata.name = "web";
  EXPECT_EQ(vm.NamespacedName(), "prod/web");
  VirtualMachineService svc;
  svc.metadata.name = "s";
  // The separator is written even when a part is empty: no namespace gives "/s", and an object
  // with neither part gives "/".
  EXPECT_EQ(svc.NamespacedName(), "/s");
  VirtualMachineSetResourcePolicy policy;
  EXPECT_EQ(policy.NamespacedName(), "/");
  vm.status.power_state = "PoweredOff";
  // Setting the power state must leave the status alone. GetPowerState reads status.power_state,
  // so it still returns "PoweredOff".
  vm.SetPowerState("PoweredOn");
  EXPECT_EQ(vm.GetPowerState(), "PoweredOff");
  VirtualMachineGroup group;
  group.SetGroupName("parent");
  group.SetPowerState("PoweredOn");
  EXPECT_EQ(group.GetGroupName(), "parent");
  // The group follows the same rule: "PoweredOn" was requested, but its reported state is still
  // empty.
  EXPECT_EQ(group.GetPowerState(), "");
  EXPECT_EQ(group.GetMemberKind(), "VirtualMachineGroup");
  VirtualMachineGroupMemberStatus member;
  member.SetConditions(std::vector<::pkg::api::meta::v1::Condition>(1));
  EXPECT_EQ(member.GetConditions()->size(), 1u);
}

TEST(WireForms, OlderEdgeCases) {
  // Holds the text a round trip produced and the text expected. The results are computed while the
  // array is built, so every row has run before the first comparison.
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Rows that pass a codec use this version's table for a type whose default is the hub's. For the
  // same input "{}", the first writes an empty "address" and the second leaves it out. Other rows
  // show that an unknown member such as "unitNumber" is dropped without an error, that members
  // come out in the record's order whatever the input order, and that absent sysprep user data is
  // written as null. In the last row the decoding error itself is the result, and it must name the
  // v1alpha2 type.
  const Case cases[] = {
      {"address always written",
       apitest::RoundTrip<VirtualMachineNetworkInterfaceIPAddrStatus>("{}", codec::kVirtualMachineNetworkInterfaceIPAddrStatus),
       R"({"address":"","lifetime":null})"},
      {"address of the same record left out by the hub's table", apitest::RoundTrip<VirtualMachineNetworkInterfaceIPAddrStatus>("{}"),
       R"({"lifetime":null})"},
      {"network address always written",
       apitest::RoundTrip<VirtualMachineNetworkIPRouteStatus>("{}", codec::kVirtualMachineNetworkIPRouteStatus),
       R"({"gateway":{},"networkAddress":""})"},
      {"network address left out by the hub's table", apitest::RoundTrip<VirtualMachineNetworkIPRouteStatus>("{}"),
       R"({"gateway":{}})"},
      {"config interface name always written", apitest::RoundTrip<VirtualMachineNetworkConfigInterfaceStatus>("{}"),
       R"({"name":""})"},
      {"dns status order", apitest::RoundTrip<VirtualMachineNetworkDNSStatus>(R"({"hostName":"h","domainName":"d","dhcp":true})"),
       R"({"dhcp":true,"domainName":"d","hostName":"h"})"},
      {"volume has name and claim only", apitest::RoundTrip<VirtualMachineVolume>(R"({"name":"v","unitNumber":1})"),
       R"({"name":"v"})"},
      {"status host and image", apitest::RoundTrip<VirtualMachineStatus>(R"({"host":"h","image":{"name":"i"}})"),
       R"({"image":{"apiVersion":"","kind":"","name":"i"},"host":"h"})"},
      {"bootstrap sysprep user data null",
       apitest::RoundTrip<VirtualMachineBootstrapSpec>(R"({"sysprep":{"sysprep":{}}})"),
       R"({"sysprep":{"sysprep":{"guiRunOnce":{},"userData":null}}})"},
      {"provisioning mode of its own type",
       apitest::RoundTrip<VirtualMachineAdvancedSpec>(R"({"defaultVolumeProvisioningMode":1})"),
       "decode error: json: cannot unmarshal number into Go struct field "
       "VirtualMachineAdvancedSpec.defaultVolumeProvisioningMode of type v1alpha2.VirtualMachineVolumeProvisioningMode"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

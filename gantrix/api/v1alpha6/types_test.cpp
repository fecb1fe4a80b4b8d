/*
 * Tests the hub records from two sides: the JSON they are read from and written to, and the
 * methods that work on them. Golden text covers the kinds as a whole, and a table of round trips
 * covers single records whose keys are kept, dropped or rewritten in ways that are easy to break.
 * The other tests fix controller limits, optional slot numbers, the rule against adding a cached
 * location twice, the accessors for conditions, names and power state, the declared setting names,
 * and template metadata validation.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gantrix/api/v1alpha6/types.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha6 {
namespace {

namespace apitest = ::pkg::api::apitest;

// Works from the list of kind prototypes, so the compared text follows whatever that list holds
// and in the order it gives.
TEST(Kinds, GoldenWireForms) {
  auto got = apitest::WireForms(KindPrototypes());
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace gantrix::api::v1alpha6

namespace gantrix::api::v1alpha6 {
namespace {

namespace runtime = ::pkg::api::runtime;

// Type names are compared exactly, so "ide" and "Scsi" are as unknown as "USB" and allow no
// controllers.
TEST(ControllerLimits, ByTypeAndRecord) {
  struct TypeCase {
    const char* type;
    std::int32_t max_count;
  };
  for (const auto& c : std::initializer_list<TypeCase>{
           {"IDE", 2}, {"NVME", 4}, {"SATA", 4}, {"SCSI", 4}, {"ide", 0}, {"Scsi", 0}, {"", 0}, {"USB", 0}})
    EXPECT_EQ(MaxCount(c.type), c.max_count) << c.type;

  // Bus numbers and a sharing mode are set on purpose: the limits depend on the controller type
  // alone, so a SATA record on bus 9 still reports 4 controllers and 30 slots.
  IDEControllerSpec ide;
  NVMEControllerSpec nvme;
  nvme.bus_number = 3;
  nvme.sharing_mode = "Physical";
  SATAControllerSpec sata;
  sata.bus_number = 9;
  struct RecordCase {
    const char* name;
    // What the record's methods returned, filled in while the table is built; the want members
    // below hold the expected numbers in the same order.
    std::int32_t max_count, max_slots, reserved;
    std::int32_t want_count, want_slots, want_reserved;
  };
  const RecordCase records[] = {
      {"ide", ide.MaxCount(), ide.MaxSlots(), ide.ReservedUnitNumber(), 2, 2, -1},
      {"nvme", nvme.MaxCount(), nvme.MaxSlots(), nvme.ReservedUnitNumber(), 4, 64, -1},
      {"sata", sata.MaxCount(), sata.MaxSlots(), sata.ReservedUnitNumber(), 4, 30, -1},
  };
  for (const auto& c : records) {
    EXPECT_EQ(c.max_count, c.want_count) << c.name;
    EXPECT_EQ(c.max_slots, c.want_slots) << c.name;
    EXPECT_EQ(c.reserved, c.want_reserved) << c.name;
  }

  // For SCSI only the slot count depends on the model. An unknown model drops to 0 slots but still
  // reports 4 controllers and reserved unit 7.
  struct ScsiCase {
    const char* type;
    std::int32_t slots;
  };
  for (const auto& c : std::initializer_list<ScsiCase>{{"BusLogic", 16},
                                                       {"LsiLogic", 16},
                                                       {"LsiLogicSAS", 16},
                                                       {"ParaVirtual", 65},
                                                       {"paravirtual", 0},
                                                       {"", 0}}) {
    SCSIControllerSpec scsi;
    scsi.type = c.type;
    EXPECT_EQ(scsi.MaxSlots(), c.slots) << c.type;
    EXPECT_EQ(scsi.MaxCount(), 4) << c.type;
    EXPECT_EQ(scsi.ReservedUnitNumber(), 7) << c.type;
  }
}

// A caller must be able to tell "no number chosen yet" from unit 0, so the getters hand back the
// absence instead of a default.
TEST(ControllerSlot, AbsentNumbersStayAbsent) {
  VirtualMachineVolume volume;
  EXPECT_FALSE(volume.GetUnitNumber().has_value());
  EXPECT_FALSE(volume.GetControllerBusNumber().has_value());
  // Zero is a real unit number here and has to come back as present.
  volume.unit_number = 0;
  volume.controller_bus_number = 2;
  volume.controller_type = "SCSI";
  EXPECT_EQ(volume.GetUnitNumber(), 0);
  EXPECT_EQ(volume.GetControllerBusNumber(), 2);
  EXPECT_EQ(volume.GetControllerType(), "SCSI");

  // Volume status and image disk records offer the same getters, and setting one value must not
  // make another appear.
  VirtualMachineVolumeStatus status;
  status.unit_number = 5;
  EXPECT_EQ(status.GetUnitNumber(), 5);
  EXPECT_FALSE(status.GetControllerBusNumber().has_value());
  VirtualMachineImageDiskInfo disk;
  disk.controller_type = "NVME";
  EXPECT_EQ(disk.GetControllerType(), "NVME");
  EXPECT_FALSE(disk.GetUnitNumber().has_value());
}

TEST(ImageCache, AddLocation) {
  using Loc = std::tuple<std::string, std::string, std::string>;  // datacenter, datastore, profile
  struct Case {
    const char* name;
    // Entries placed straight into the spec, without going through AddLocation.
    std::vector<Loc> before;
    std::vector<Loc> adds;
    // The whole list in order, so a wrong position fails as well as a wrong count.
    std::vector<Loc> want;
  };
  // The swapped case shows that identifiers are compared by role: (dc, a, b) and (dc, b, a) are
  // two locations. In the case with direct duplicates, two equal entries stay and the third is
  // refused, so the list still has two. Three empty identifiers are treated like any other and
  // stored once.
  const Case cases[] = {
      {"same three twice", {}, {{"dc", "ds", "p"}, {"dc", "ds", "p"}}, {{"dc", "ds", "p"}}},
      {"another profile", {}, {{"dc", "ds", "p"}, {"dc", "ds", "q"}}, {{"dc", "ds", "p"}, {"dc", "ds", "q"}}},
      {"datastore and profile swapped", {}, {{"dc", "a", "b"}, {"dc", "b", "a"}}, {{"dc", "a", "b"}, {"dc", "b", "a"}}},
      {"duplicates put in directly stay",
       {{"dc", "ds", "p"}, {"dc", "ds", "p"}},
       {{"dc", "ds", "p"}},
       {{"dc", "ds", "p"}, {"dc", "ds", "p"}}},
      {"empty identifiers once", {}, {{"", "", ""}, {"", "", ""}}, {{"", "", ""}}},
  };
  for (const auto& c : cases) {
    VirtualMachineImageCache cache;
    // The list is created here only for a case that starts with entries. In the others it stays
    // absent, so the first AddLocation has to create it.
    if (!c.before.empty()) cache.spec.locations.emplace();
    for (const auto& [dc, ds, p] : c.before) {
      VirtualMachineImageCacheLocationSpec l;
      l.datacenter_id = dc;
      l.datastore_id = ds;
      l.profile_id = p;
      cache.spec.locations->push_back(l);
    }
    for (const auto& [dc, ds, p] : c.adds) cache.AddLocation(dc, ds, p);
    std::vector<Loc> got;
    for (const auto& l : cache.spec.locations.value()) got.emplace_back(l.datacenter_id, l.datastore_id, l.profile_id);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The spec writes a location's keys as declared: datacenter, profile, datastore.
  VirtualMachineImageCache cache;
  // The arguments go datacenter, datastore, profile, while the JSON puts the profile before the
  // datastore. Distinct values make a mix-up of the last two visible.
  cache.AddLocation("dc", "ds", "p");
  EXPECT_EQ(runtime::Marshal(cache),
            R"({"metadata":{},"spec":{"providerID":"","locations":[{"datacenterID":"dc","profileID":"p","datastoreID":"ds"}]},"status":{}})");
}

TEST(Accessors, ConditionsNamesAnnotationsMembers) {
  VirtualMachine vm;
  // An absent list and a present empty one are different states, and the setter must keep them
  // apart.
  vm.SetConditions(std::nullopt);
  EXPECT_FALSE(vm.GetConditions().has_value());
  vm.SetConditions(std::vector<::pkg::api::meta::v1::Condition>{});
  ASSERT_TRUE(vm.GetConditions().has_value());
  EXPECT_TRUE(vm.GetConditions()->empty());
  // One default condition is stored, then edited through the getter. The edit must show in the
  // status, which proves that the getter gives access to the stored list and not to a separate
  // copy.
  vm.SetConditions(std::vector<::pkg::api::meta::v1::Condition>(1));
  (*vm.GetConditions())[0].reason = "Changed";
  EXPECT_EQ((*vm.status.conditions)[0].reason, "Changed");

  VirtualMachineImageStatus image_status;
  image_status.SetConditions(std::vector<::pkg::api::meta::v1::Condition>(2));
  EXPECT_EQ(image_status.GetConditions()->size(), 2u);

  struct NameCase {
    std::string ns, name, want;
  };
  // The separator stays even when both parts are empty, so the result is then just "/".
  for (const auto& c : std::initializer_list<NameCase>{{"prod", "web", "prod/web"}, {"", "web", "/web"}, {"", "", "/"}}) {
    vm.metadata.namespace_ = c.ns;
    vm.metadata.name = c.name;
    EXPECT_EQ(vm.NamespacedName(), c.want);
    VirtualMachineSnapshot snap;
    snap.metadata.namespace_ = c.ns;
    snap.metadata.name = c.name;
    EXPECT_EQ(snap.NamespacedName(), c.want);
  }

  // Starts without annotations, so the first call has to create the map and the second has to
  // replace the value under the same key.
  VirtualMachine fresh;
  fresh.SetAnnotation("a", "1");
  fresh.SetAnnotation("a", "2");
  ASSERT_TRUE(fresh.metadata.annotations.has_value());
  EXPECT_EQ(*fresh.metadata.annotations, (std::map<std::string, std::string>{{"a", "2"}}));

  // The setter and the getter work on different halves of the record: the request goes to the
  // spec, while the getter keeps returning the observed PoweredOff from the status.
  fresh.status.power_state = "PoweredOff";
  fresh.SetPowerState("PoweredOn");
  EXPECT_EQ(fresh.GetPowerState(), "PoweredOff");
  EXPECT_EQ(fresh.spec.power_state, "PoweredOn");
  EXPECT_EQ(fresh.GetMemberKind(), "VirtualMachine");
  fresh.SetGroupName("g");
  EXPECT_EQ(fresh.GetGroupName(), "g");
  // An empty group name means no group, so its key must vanish from the JSON instead of being
  // written as empty text.
  fresh.SetGroupName("");
  EXPECT_EQ(runtime::Marshal(fresh).find("groupName"), std::string::npos);

  // A group accepts a requested state but has none to report, so the getter stays empty after the
  // set.
  VirtualMachineGroup group;
  group.SetPowerState("PoweredOn");
  EXPECT_EQ(group.GetPowerState(), "");
  EXPECT_EQ(group.GetMemberKind(), "VirtualMachineGroup");
}

// Each tag pairs a member's name with the name of the setting it stands for. Their positions are
// checked too, so reordering the members breaks this test.
TEST(SettingNames, DeclaredWithTheMembers) {
  const std::vector<std::pair<std::string_view, std::string_view>> adapter(
      std::begin(VirtualMachineNetworkInterfaceKovnic3Spec::kTags), std::end(VirtualMachineNetworkInterfaceKovnic3Spec::kTags));
  // Must be fatal, because the next line reads an element by index.
  ASSERT_EQ(adapter.size(), 6u);
  // The adapter setting keeps a %d placeholder in its name, while the advanced settings checked
  // below are complete names.
  EXPECT_EQ(adapter[2], (std::pair<std::string_view, std::string_view>{"udp_rss_enabled", "ethernet%d.udpRSS"}));
  const auto& advanced = VirtualMachineAdvancedSpec::kTags;
  ASSERT_EQ(std::size(advanced), 6u);
  EXPECT_EQ(advanced[0].second, "numa.vcpu.preferHT");
  EXPECT_EQ(advanced[5], (std::pair<std::string_view, std::string_view>{"pnuma_node_affinity", "numa.nodeAffinity"}));
}

// A template without metadata is valid. With one bad label key and one bad annotation key, the
// errors come back under the path passed in, label first.
TEST(TemplateSpec, ValidatesItsMetadata) {
  VirtualMachineTemplateSpec t;
  const auto path = ::pkg::api::validation::Path::Root("spec").Child("template").Child("metadata");
  EXPECT_TRUE(t.Validate(path).empty());
  t.object_meta.labels = {{{"bad key", "v"}}};
  t.object_meta.annotations = {{{"Bad/Key/x", "v"}}};
  auto errs = t.Validate(path);
  // Stops the test if the count is wrong, since both elements are read next.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].field, "spec.template.metadata.labels");
  EXPECT_EQ(errs[1].field, "spec.template.metadata.annotations");
}

// Each case decodes a text into one record and encodes it again. A failed decode yields its error
// message as the result, so rejected input is checked in the same table.
TEST(WireForms, EdgeCases) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // An optional value that is present is written even when zero or false, as unit 0 and a CPU
  // limit of 0 show, while plain members such as the CPU total and the route metric are dropped at
  // zero. Some members are always written, like an address's lifetime, which comes out as null.
  // Values with a text form of their own may be rewritten: a delay of 90s becomes 1m30s, an unset
  // quantity becomes "0", yet 500m and 2Gi stay as given. The raw configSpec keeps 1.0 and its
  // escape sequence unchanged.
  const Case cases[] = {
      {"empty affinity term keeps its key", apitest::RoundTrip<VMAffinityTerm>("{}"), R"({"topologyKey":""})"},
      {"present false flag is written", apitest::RoundTrip<VirtualMachineCryptoSpec>(R"({"useDefaultKeyProvider":false})"),
       R"({"useDefaultKeyProvider":false})"},
      {"unit 0 written, absent bus left out", apitest::RoundTrip<VirtualMachineVolume>(R"({"name":"v","unitNumber":0})"),
       R"({"name":"v","unitNumber":0})"},
      {"claim inline", apitest::RoundTrip<VirtualMachineVolume>(R"({"name":"v","persistentVolumeClaim":{"claimName":"c"}})"),
       R"({"name":"v","persistentVolumeClaim":{"claimName":"c"}})"},
      {"instance claim size unset", apitest::RoundTrip<InstanceVolumeClaimVolumeSource>("{}"), R"({"storageClass":"","size":"0"})"},
      {"volume status keys", apitest::RoundTrip<VirtualMachineVolumeStatus>("{}"), R"({"name":"","type":""})"},
      {"controller status keys", apitest::RoundTrip<VirtualControllerStatus>("{}"), R"({"busNumber":0,"type":"","deviceKey":0})"},
      {"storage usage key", apitest::RoundTrip<VirtualMachineStorageStatus>(R"({"usage":{}})"), R"({"usage":{}})"},
      {"cpu total 0 left out, limit 0 written", apitest::RoundTrip<VirtualMachineCPUAllocationStatus>(R"({"total":0,"limit":0})"),
       R"({"limit":0})"},
      {"route keys", apitest::RoundTrip<VirtualMachineNetworkRouteSpec>(R"({"metric":0})"), R"({"to":"","via":""})"},
      {"vlan keys", apitest::RoundTrip<VirtualMachineNetworkVLANSpec>("{}"), R"({"name":"","id":0,"link":""})"},
      {"address without lifetime", apitest::RoundTrip<VirtualMachineNetworkInterfaceIPAddrStatus>(R"({"address":""})"),
       R"({"lifetime":null})"},
      {"dhcp status both stacks", apitest::RoundTrip<VirtualMachineNetworkDHCPStatus>("{}"), R"({"ip4":{},"ip6":{}})"},
      {"udp rss false written", apitest::RoundTrip<VirtualMachineNetworkInterfaceKovnic3Spec>(R"({"udpRSSEnabled":false})"),
       R"({"udpRSSEnabled":false})"},
      {"udp rss is a flag", apitest::RoundTrip<VirtualMachineNetworkInterfaceKovnic3Spec>(R"({"udpRSSEnabled":"on"})"),
       "decode error: json: cannot unmarshal string into Go struct field "
       "VirtualMachineNetworkInterfaceKovnic3Spec.udpRSSEnabled of type v1alpha6.UDPRSSMode"},
      {"bootstrap disabled only", apitest::RoundTrip<VirtualMachineBootstrapSpec>(R"({"disabled":true})"), R"({"disabled":true})"},
      {"bootstrap disabled false", apitest::RoundTrip<VirtualMachineBootstrapSpec>(R"({"disabled":false})"), "{}"},
      {"wait on network false kept", apitest::RoundTrip<VirtualMachineBootstrapCloudInitSpec>(R"({"waitOnNetwork4":false})"),
       R"({"waitOnNetwork4":false})"},
      {"boot device without name", apitest::RoundTrip<VirtualMachineBootOptionsBootableDevice>(R"({"type":"disk"})"),
       R"({"type":"disk"})"},
      {"durations", apitest::RoundTrip<VirtualMachineBootOptions>(R"({"bootDelay":"90s"})"), R"({"bootDelay":"1m30s"})"},
      {"numa order", apitest::RoundTrip<VirtualMachineAdvancedSpec>(R"({"pNUMANodeAffinity":[3,1,2],"hugePages1GEnabled":false})"),
       R"({"hugePages1GEnabled":false,"pNUMANodeAffinity":[3,1,2]})"},
      {"numa empty left out", apitest::RoundTrip<VirtualMachineAdvancedSpec>(R"({"pNUMANodeAffinity":[]})"), "{}"},
      {"config spec raw, after the held records",
       apitest::RoundTrip<VirtualMachineClassSpec>(R"({"configSpec":{"z":[1.0,"\u00e9"]}})"),
       R"({"hardware":{"memory":"0","devices":{},"instanceStorage":{}},"policies":{"resources":{"requests":)"
       R"({"cpu":"0","memory":"0"},"limits":{"cpu":"0","memory":"0"}}},"configSpec":{"z":[1.0,"\u00e9"]}})"},
      {"passthrough ids", apitest::RoundTrip<DynamicSolvaneIODevice>("{}"), R"({"vendorID":0,"deviceID":0})"},
      {"ovf property keys", apitest::RoundTrip<OVFProperty>("{}"), R"({"key":"","type":""})"},
      {"member status keys", apitest::RoundTrip<VirtualMachineGroupMemberStatus>(R"({"powerState":""})"),
       R"({"name":"","kind":"","powerState":""})"},
      {"zone id", apitest::RoundTrip<VirtualMachinePlacementStatus>(R"({"zoneID":"z"})"), R"({"zoneID":"z"})"},
      {"storage request without total", apitest::RoundTrip<VirtualMachineSnapshotStorageStatusRequested>("{}"),
       R"({"storageClass":"","total":null})"},
      {"snapshot memory false", apitest::RoundTrip<VirtualMachineSnapshotSpec>(R"({"memory":false})"), "{}"},
      {"service port keys", apitest::RoundTrip<VirtualMachineServicePort>("{}"),
       R"({"name":"","protocol":"","port":0,"targetPort":0})"},
      {"cluster modules key", apitest::RoundTrip<VirtualMachineSetResourcePolicyStatus>(R"({"clustermodules":[]})"),
       "{}"},
      {"quantity text kept", apitest::RoundTrip<VirtualMachineResourceQuantity>(R"({"cpu":"500m","memory":"2Gi"})"),
       R"({"cpu":"500m","memory":"2Gi"})"},
      {"bad quantity", apitest::RoundTrip<VirtualMachineResourceQuantity>(R"({"cpu":"lots"})"),
       "decode error: quantities must match the regular expression "
       "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {"template data keyed by member names", apitest::RoundTrip<VirtualMachineTemplate>("{}"),
       R"({"Net":{"Devices":null,"Nameservers":null},"VM":null})"},
      {"device status keys", apitest::RoundTrip<NetworkDeviceStatus>("{}"), R"({"Gateway4":"","MacAddress":"","IPAddresses":null})"},
  };
  // A mismatch does not stop the loop, so one run reports each failing case by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace gantrix::api::v1alpha6

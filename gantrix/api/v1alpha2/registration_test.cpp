/*
 * Checks the conversion table and its registration against lists written out in the test. The
 * expected order is rebuilt from the record names and the handwritten functions, then compared as
 * strings with what a scheme reports. Other tests compare conversions run through the registry
 * with direct calls, ask for pairs that must not exist, and cut a registration short. The last one
 * adds a step to the shared scheme builder, so later calls of AddToScheme in the same process run
 * that step too.
 */
#include "gantrix/api/v1alpha2/registration.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gantrix/api/v1alpha2/cloudinit/types.gen.h"
#include "gantrix/api/v1alpha2/conversion.h"
#include "gantrix/api/v1alpha6/cloudinit/types.gen.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;
namespace runtime = ::pkg::api::runtime;

// Every record name of this version, in the order of the generated registrations.
const char* const kNames =
    "AffinitySpec ClusterVirtualMachineImage ClusterVirtualMachineImageList DynamicSolvaneIODevice GroupMember "
    "GuestHeartbeatAction GuestInfoAction InstanceStorage InstanceStorageVolume InstanceVolumeClaimVolumeSource "
    "LoadBalancerIngress LoadBalancerStatus NetworkDeviceStatus NetworkStatus OVFProperty "
    "PersistentVolumeClaimVolumeSource ResourcePoolSpec ResourcePoolStatus TCPSocketAction VGPUDevice VMAffinitySpec "
    "VMAffinityTerm VMAntiAffinitySpec NimbaraClusterModuleStatus VirtualDevices VirtualMachine "
    "VirtualMachineAdvancedSpec VirtualMachineBootstrapCloudInitSpec VirtualMachineBootstrapLinuxPrepSpec "
    "VirtualMachineBootstrapSpec VirtualMachineBootstrapSysprepSpec VirtualMachineBootstrapPelboConfigSpec "
    "VirtualMachineClass VirtualMachineClassHardware VirtualMachineClassList VirtualMachineClassPolicies "
    "VirtualMachineClassResources VirtualMachineClassSpec VirtualMachineClassStatus VirtualMachineCryptoSpec "
    "VirtualMachineGroup VirtualMachineGroupBootOrderGroup VirtualMachineGroupList VirtualMachineGroupMemberStatus "
    "VirtualMachineGroupPlacementDatastoreStatus VirtualMachineGroupSpec VirtualMachineGroupStatus VirtualMachineImage "
    "VirtualMachineImageList VirtualMachineImageOSInfo VirtualMachineImageProductInfo VirtualMachineImageSpec "
    "VirtualMachineImageStatus VirtualMachineList VirtualMachineNetworkConfigDHCPOptionsStatus "
    "VirtualMachineNetworkConfigDHCPStatus VirtualMachineNetworkConfigDNSStatus "
    "VirtualMachineNetworkConfigInterfaceIPStatus VirtualMachineNetworkConfigInterfaceStatus "
    "VirtualMachineNetworkConfigStatus VirtualMachineNetworkDHCPOptionsStatus VirtualMachineNetworkDHCPStatus "
    "VirtualMachineNetworkDNSStatus VirtualMachineNetworkIPRouteGatewayStatus VirtualMachineNetworkIPRouteStatus "
    "VirtualMachineNetworkIPStackStatus VirtualMachineNetworkInterfaceIPAddrStatus "
    "VirtualMachineNetworkInterfaceIPStatus VirtualMachineNetworkInterfaceSpec VirtualMachineNetworkInterfaceStatus "
    "VirtualMachineNetworkRouteSpec VirtualMachineNetworkRouteStatus VirtualMachineNetworkSpec "
    "VirtualMachineNetworkStatus VirtualMachinePlacementStatus VirtualMachinePublishRequest "
    "VirtualMachinePublishRequestList VirtualMachinePublishRequestSource VirtualMachinePublishRequestSpec "
    "VirtualMachinePublishRequestStatus VirtualMachinePublishRequestTarget VirtualMachinePublishRequestTargetItem "
    "VirtualMachinePublishRequestTargetLocation VirtualMachineReadinessProbeSpec VirtualMachineReservedSpec "
    "VirtualMachineResourceSpec VirtualMachineService VirtualMachineServiceList VirtualMachineServicePort "
    "VirtualMachineServiceSpec VirtualMachineServiceStatus VirtualMachineSetResourcePolicy "
    "VirtualMachineSetResourcePolicyList VirtualMachineSetResourcePolicySpec VirtualMachineSetResourcePolicyStatus "
    "VirtualMachineSpec VirtualMachineStatus VirtualMachineTemplate VirtualMachineVolume VirtualMachineVolumeSource "
    "VirtualMachineVolumeStatus VirtualMachineWebConsoleRequest VirtualMachineWebConsoleRequestList "
    "VirtualMachineWebConsoleRequestSpec VirtualMachineWebConsoleRequestStatus";

// The directions written by hand, in registration order: the function names.
const char* const kHandwritten[] = {
    "Convert_v1alpha2_VirtualMachineStatus_To_v1alpha6_VirtualMachineStatus",
    "Convert_v1alpha2_VirtualMachineVolumeStatus_To_v1alpha6_VirtualMachineVolumeStatus",
    "Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine",
    "Convert_v1alpha6_PersistentVolumeClaimVolumeSource_To_v1alpha2_PersistentVolumeClaimVolumeSource",
    "Convert_v1alpha6_VirtualMachineAdvancedSpec_To_v1alpha2_VirtualMachineAdvancedSpec",
    "Convert_v1alpha6_VirtualMachineBootstrapCloudInitSpec_To_v1alpha2_VirtualMachineBootstrapCloudInitSpec",
    "Convert_v1alpha6_VirtualMachineBootstrapLinuxPrepSpec_To_v1alpha2_VirtualMachineBootstrapLinuxPrepSpec",
    "Convert_v1alpha6_VirtualMachineBootstrapSpec_To_v1alpha2_VirtualMachineBootstrapSpec",
    "Convert_v1alpha6_VirtualMachineBootstrapSysprepSpec_To_v1alpha2_VirtualMachineBootstrapSysprepSpec",
    "Convert_v1alpha6_VirtualMachineCryptoSpec_To_v1alpha2_VirtualMachineCryptoSpec",
    "Convert_v1alpha6_VirtualMachineImageStatus_To_v1alpha2_VirtualMachineImageStatus",
    "Convert_v1alpha6_VirtualMachineNetworkConfigDNSStatus_To_v1alpha2_VirtualMachineNetworkConfigDNSStatus",
    "Convert_v1alpha6_VirtualMachineNetworkInterfaceSpec_To_v1alpha2_VirtualMachineNetworkInterfaceSpec",
    "Convert_v1alpha6_VirtualMachineNetworkSpec_To_v1alpha2_VirtualMachineNetworkSpec",
    "Convert_v1alpha6_VirtualMachinePublishRequestSpec_To_v1alpha2_VirtualMachinePublishRequestSpec",
    "Convert_v1alpha6_VirtualMachineServiceSpec_To_v1alpha2_VirtualMachineServiceSpec",
    "Convert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec",
    "Convert_v1alpha6_VirtualMachineStatus_To_v1alpha2_VirtualMachineStatus",
    "Convert_v1alpha6_VirtualMachineVolumeStatus_To_v1alpha2_VirtualMachineVolumeStatus",
    "Convert_v1alpha6_VirtualMachineVolume_To_v1alpha2_VirtualMachineVolume",
    "Convert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine",
};

// Derives the name from the two record types, for example
// Convert_v1alpha2_AffinitySpec_To_v1alpha6_AffinitySpec, and so says which pair an entry serves
// but not which function it calls. SameAsFunction looks at the latter.
std::string Name(const runtime::Conversion& c) {
  return "Convert_" + std::string(c.in->go_package) + "_" + std::string(c.in->name) + "_To_" +
         std::string(c.out->go_package) + "_" + std::string(c.out->name);
}

// The registrations as the rule gives them: each name both ways as generated unless written by
// hand, then those written by hand; " *" marks the latter.
std::vector<std::string> Expected() {
  std::set<std::string> handwritten(std::begin(kHandwritten), std::end(kHandwritten));
  std::vector<std::string> out;
  // Names are split at white space, and the language joins the pieces of kNames with nothing
  // between them. Each piece but the last must therefore end in a space, or two names would run
  // together into one.
  std::istringstream names(kNames);
  for (std::string n; names >> n;) {
    // Both directions are formed for each name, the one to the hub first, and the handwritten ones
    // dropped. AffinitySpec yields two entries, VirtualMachineSpec only the one to the hub, and
    // VirtualMachineStatus none. Over 105 names that is 210 less 21, or 189.
    for (auto f : {"Convert_v1alpha2_" + n + "_To_v1alpha6_" + n, "Convert_v1alpha6_" + n + "_To_v1alpha2_" + n})
      if (!handwritten.contains(f)) out.push_back(f);
  }
  for (const char* f : kHandwritten) out.push_back(std::string(f) + " *");
  return out;
}

// Gives the scheme's entries in the form Expected uses, so one comparison of the two vectors
// covers the order, the pair of records and the kind of each entry.
std::vector<std::string> Registered(const runtime::Scheme& scheme) {
  std::vector<std::string> out;
  // The inner brackets are needed: + binds tighter than ?:, so without them the sum would become
  // the condition.
  for (const auto& c : scheme.Conversions()) out.push_back(Name(c) + (c.handwritten ? " *" : ""));
  return out;
}

TEST(RegisterConversions, TheRegistrationsInOrder) {
  runtime::Scheme scheme;
  ASSERT_TRUE(RegisterConversions(scheme));
  auto expected = Expected();
  ASSERT_EQ(expected.size(), 210u);
  EXPECT_EQ(Registered(scheme), expected);
  int handwritten = 0;
  // Adapters are stored as plain addresses, and a set drops duplicates, so its size is the number
  // of different adapters.
  std::set<const void*> adapters;
  for (const auto& c : scheme.Conversions()) {
    handwritten += c.handwritten;
    adapters.insert(reinterpret_cast<const void*>(c.fn));
  }
  EXPECT_EQ(handwritten, 21);
  EXPECT_EQ(adapters.size(), 210u);  // no two entries share an adapter

  // A second run replaces each entry by the same one.
  auto before = scheme.Conversions();
  // Registering into the same scheme again has to succeed: an existing pair is not refused as a
  // duplicate.
  ASSERT_TRUE(RegisterConversions(scheme));
  // Had the second run appended its entries, this would be 420.
  ASSERT_EQ(scheme.Conversions().size(), 210u);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(scheme.Conversions()[i].fn, before[i].fn) << Name(before[i]);
    EXPECT_EQ(scheme.Conversions()[i].handwritten, before[i].handwritten) << Name(before[i]);
  }
}

// Gives a T with its fields filled in by the test library, so that a conversion has something to
// carry over; with a default value, lost fields could go unnoticed.
template <typename T>
T FilledFor() {
  T v;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns T. After a failure the test goes on with whatever v holds.
  EXPECT_TRUE(::pkg::api::apitest::DecodeFilled(T::Codec(), &v));
  return v;
}

template <typename T>
std::string WireJson(const T& v) {
  return ::pkg::api::apitest::Written(T::Codec(), &v);
}

// Records are matched by address and not by name. The flag is part of the search, so asking once
// with each value tells whether a pair is registered as generated, by hand or not at all; null
// means no such entry.
const runtime::Conversion* Entry(const runtime::Scheme& scheme, const runtime::RecordType& in,
                                 const runtime::RecordType& out, bool handwritten) {
  for (const auto& c : scheme.Conversions())
    if (c.in == &in && c.out == &out && c.handwritten == handwritten) return &c;
  return nullptr;
}

// The registry's conversion of a filled `In` gives what `fn` gives.
template <typename In, typename Out>
void SameAsFunction(const runtime::Scheme& scheme, const runtime::RecordType& in_type,
                    const runtime::RecordType& out_type,
                    ::platform::errors::Status (*fn)(const In&, Out*, runtime::ConversionScope*)) {
  // In and Out are deduced from fn alone. Nothing checks at build time that the two record types
  // belong to them, so a call must name the records of the same pair as the function.
  auto in = FilledFor<In>();
  Out direct, through;
  ASSERT_TRUE(fn(in, &direct, nullptr));
  // This is the address of `through` and no real scope, so only conversions that do not read their
  // scope can be tested this way.
  auto* scope = reinterpret_cast<runtime::ConversionScope*>(&through);  // any scope is handed on
  auto st = scheme.Convert(&in, in_type, &through, out_type, scope);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WireJson(through), WireJson(direct)) << in_type.name;
}

// Six pairs stand for the rest: two generated ones and four written by hand, with both directions
// among them.
TEST(RegisterConversions, TheRegistryRunsTheNamedFunctions) {
  runtime::Scheme scheme;
  ASSERT_TRUE(RegisterConversions(scheme));
  SameAsFunction(scheme, codec::kAffinitySpecRecord, hub::codec::kAffinitySpecRecord,
                 &Convert_v1alpha2_AffinitySpec_To_v1alpha6_AffinitySpec);
  SameAsFunction(scheme, codec::kVirtualMachineSpecRecord, hub::codec::kVirtualMachineSpecRecord,
                 &Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec);
  SameAsFunction(scheme, hub::codec::kVirtualMachineSpecRecord, codec::kVirtualMachineSpecRecord,
                 &Convert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec);
  SameAsFunction(scheme, codec::kVirtualMachineRecord, hub::codec::kVirtualMachineRecord,
                 &Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine);
  SameAsFunction(scheme, hub::codec::kVirtualMachineRecord, codec::kVirtualMachineRecord,
                 &Convert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine);
  SameAsFunction(scheme, hub::codec::kVirtualMachineStatusRecord, codec::kVirtualMachineStatusRecord,
                 &Convert_v1alpha6_VirtualMachineStatus_To_v1alpha2_VirtualMachineStatus);

  // Which kind of entry each direction has.
  struct Row {
    const runtime::RecordType* in;
    const runtime::RecordType* out;
    bool generated, handwritten;
  };
  const Row rows[] = {
      {&codec::kVirtualMachineSpecRecord, &hub::codec::kVirtualMachineSpecRecord, true, false},
      {&hub::codec::kVirtualMachineSpecRecord, &codec::kVirtualMachineSpecRecord, false, true},
      {&codec::kVirtualMachineRecord, &hub::codec::kVirtualMachineRecord, false, true},
      {&hub::codec::kVirtualMachineRecord, &codec::kVirtualMachineRecord, false, true},
      {&codec::kVirtualMachineStatusRecord, &hub::codec::kVirtualMachineStatusRecord, false, true},
      {&hub::codec::kVirtualMachineStatusRecord, &codec::kVirtualMachineStatusRecord, false, true},
      {&codec::kVirtualMachineVolumeStatusRecord, &hub::codec::kVirtualMachineVolumeStatusRecord, false, true},
      {&hub::codec::kVirtualMachineVolumeStatusRecord, &codec::kVirtualMachineVolumeStatusRecord, false, true},
      {&codec::kAffinitySpecRecord, &hub::codec::kAffinitySpecRecord, true, false},
      {&hub::codec::kAffinitySpecRecord, &codec::kAffinitySpecRecord, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.in->go_package) + "." + std::string(r.in->name) + " to " +
                 std::string(r.out->go_package));
    // Absence is checked as well as presence: an entry registered under the wrong flag fails both
    // lines.
    EXPECT_EQ(Entry(scheme, *r.in, *r.out, false) != nullptr, r.generated);
    EXPECT_EQ(Entry(scheme, *r.in, *r.out, true) != nullptr, r.handwritten);
  }
}

// A pair the table does not name has to be refused, even when both sides are the same type: the
// registry neither copies such a value nor goes by way of the hub and back.
TEST(RegisterConversions, PairsWithoutAConversion) {
  runtime::Scheme scheme;
  ASSERT_TRUE(RegisterConversions(scheme));
  struct Row {
    const runtime::RecordType* in;
    const runtime::RecordType* out;
    const char* message;
  };
  // The first record is a kind that only the hub has. The second pair exists in both versions but
  // has no entry, and its message shows no version because both packages are named cloudinit.
  const Row rows[] = {
      {&hub::codec::kVirtualMachineSnapshotRecord, &hub::codec::kVirtualMachineSnapshotRecord,
       "converting (v1alpha6.VirtualMachineSnapshot) to (v1alpha6.VirtualMachineSnapshot): unknown conversion"},
      {&cloudinit::codec::kCloudConfigRecord, &hub::cloudinit::codec::kCloudConfigRecord,
       "converting (cloudinit.CloudConfig) to (cloudinit.CloudConfig): unknown conversion"},
      {&codec::kVirtualMachineRecord, &codec::kVirtualMachineRecord,
       "converting (v1alpha2.VirtualMachine) to (v1alpha2.VirtualMachine): unknown conversion"},
      {&hub::codec::kAffinitySpecRecord, &hub::codec::kAffinitySpecRecord,
       "converting (v1alpha6.AffinitySpec) to (v1alpha6.AffinitySpec): unknown conversion"},
  };
  // Far too small for the records named in the rows. That is enough only because the refusal rests
  // on the record types and comes before the memory is used; a row with a registered pair would
  // make its conversion run past these buffers.
  char in[8] = {}, out[8] = {};
  for (const auto& r : rows) {
    auto st = scheme.Convert(in, *r.in, out, *r.out);
    ASSERT_FALSE(st) << r.message;
    EXPECT_EQ(st.error().Message(), r.message);
  }
}

TEST(RegisterConversions, ARefusedRegistrationEndsTheRun) {
  auto table = ConversionTable();
  ASSERT_EQ(table.size(), 210u);
  // The first entry, one in the middle and the last. Indexes 0 and 100 are generated entries and
  // 209 is written by hand, so both of the registry's add functions are seen to refuse.
  for (std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{209}}) {
    SCOPED_TRACE(n);
    // The table is shared by the whole process and read-only, so the broken entry goes into a
    // copy.
    std::vector<runtime::Conversion> copy(table.begin(), table.end());
    copy[n].fn = nullptr;  // the registry refuses an entry without a function
    runtime::Scheme scheme;
    auto st = RegisterConversionTable(scheme, copy);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no conversion function given for " + std::string(copy[n].in->go_package) + "." +
                                        std::string(copy[n].in->name) + " to " +
                                        std::string(copy[n].out->go_package) + "." + std::string(copy[n].out->name));
    ASSERT_EQ(scheme.Conversions().size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(scheme.Conversions()[i].fn, table[i].fn);
  }
}

// Both are set by the step that the next test adds to the builder. They live outside the test
// because that step can outlast the test's locals, and they start at -1 so that a step that never
// ran is not taken for one that found nothing.
int probe_known_types = -1;
int probe_conversions = -1;

TEST(AddToScheme, KindsThenConversions) {
  // The order counts too, as vectors are compared: 18 names, nine kinds each followed by its list.
  EXPECT_EQ(::pkg::api::apitest::KindNames(KindPrototypes()),
            (std::vector<std::string>{
                "VirtualMachine", "VirtualMachineList", "VirtualMachineClass", "VirtualMachineClassList",
                "VirtualMachineGroup", "VirtualMachineGroupList", "VirtualMachineImage", "VirtualMachineImageList",
                "ClusterVirtualMachineImage", "ClusterVirtualMachineImageList", "VirtualMachinePublishRequest",
                "VirtualMachinePublishRequestList", "VirtualMachineService", "VirtualMachineServiceList",
                "VirtualMachineSetResourcePolicy", "VirtualMachineSetResourcePolicyList",
                "VirtualMachineWebConsoleRequest", "VirtualMachineWebConsoleRequestList"}));
  // The hub has 30 names: the 18 above and six more kinds with their lists.
  EXPECT_EQ(::pkg::api::apitest::KindNames(hub::KindPrototypes()),
            (std::vector<std::string>{
                "VirtualMachine", "VirtualMachineList", "VirtualMachineClass", "VirtualMachineClassList",
                "VirtualMachineClassInstance", "VirtualMachineClassInstanceList", "VirtualMachineGroupPublishRequest",
                "VirtualMachineGroupPublishRequestList", "VirtualMachineGroup", "VirtualMachineGroupList",
                "VirtualMachineImage", "VirtualMachineImageList", "ClusterVirtualMachineImage",
                "ClusterVirtualMachineImageList", "VirtualMachineImageCache", "VirtualMachineImageCacheList",
                "VirtualMachinePublishRequest", "VirtualMachinePublishRequestList", "VirtualMachineReplicaSet",
                "VirtualMachineReplicaSetList", "VirtualMachineReservedProfile", "VirtualMachineReservedProfileList",
                "VirtualMachineService", "VirtualMachineServiceList", "VirtualMachineSetResourcePolicy",
                "VirtualMachineSetResourcePolicyList", "VirtualMachineSnapshot", "VirtualMachineSnapshotList",
                "VirtualMachineWebConsoleRequest", "VirtualMachineWebConsoleRequestList"}));

  // A step added to the builder after AddToScheme was bound runs too, after the kinds and the
  // conversions.
  GetSchemeBuilder().Register([](runtime::Scheme& s) -> ::platform::errors::Status {
    // Read while the builder runs, so the values show what earlier steps had added by then.
    // Finding all 210 conversions proves that this step came after the one that registers them.
    probe_known_types = static_cast<int>(s.KnownTypes(SchemeGroupVersion()).size());
    probe_conversions = static_cast<int>(s.Conversions().size());
    return {};
  });

  runtime::Scheme a("a"), b("b");
  ASSERT_TRUE(AddToScheme(a));
  // At least and not exactly, which leaves room for other types under the group version beside the
  // 18 kinds.
  EXPECT_GE(probe_known_types, 18);
  EXPECT_EQ(probe_conversions, 210);
  ASSERT_TRUE(AddToScheme(b));
  EXPECT_EQ(a.KnownTypes(SchemeGroupVersion()), b.KnownTypes(SchemeGroupVersion()));
  EXPECT_EQ(Registered(a), Registered(b));
  EXPECT_EQ(Registered(a), Expected());
  // The type found by kind is the very record object that the conversion entries use as their key.
  EXPECT_EQ(a.TypeFor({"gantrix.corvan.com", "v1alpha2", "VirtualMachineClassList"}),
            &codec::kVirtualMachineClassListRecord);
  // Having conversions to the hub does not make the hub's kinds known. VirtualMachine is the
  // telling case, as that name exists in this version as well.
  for (const char* kind : {"VirtualMachineSnapshot", "VirtualMachineClassInstance", "VirtualMachine"})
    EXPECT_FALSE(a.Recognizes({"gantrix.corvan.com", "v1alpha6", kind})) << kind;
  for (const auto& gv : a.GroupVersions()) EXPECT_FALSE(gv.group == "gantrix.corvan.com" && gv.version == "v1alpha6");
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

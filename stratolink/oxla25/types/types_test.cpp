/*
 * Checks the generated type registry and the helpers around it: what names resolve to, how many
 * entries of each kind exist, which versions they carry, how records are laid out, and how
 * references, primitive names and faults behave. The registry tests obtain an rt::Type from
 * TypeFunc, from kNameTables or from TypeOf, and then judge its name, kind, base and field tags.
 * The registry is shared by the whole process, so the test that adds entries does it in a child
 * process and leaves the others independent of test order. Counts, tags and the golden dump are
 * pinned to the generated tables, so a regenerated registry that differs has to be matched here.
 */
#include "stratolink/oxla25/types/types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "platform/rtype/names.h"
#include "platform/rtype/rtypetest.h"
#include "platform/testing/counting_new.h"
#include "platform/testing/server_text.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/types/records/ArrayOfByte.gen.h"
#include "stratolink/oxla25/xml/decoder.h"

using ::platform::testing::allocations;

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;

// Used by the lookup test and by the golden dump. Each name here must be registered under its
// type's own name and have no minimum version. The order is the order of the dump, so moving or
// adding a name changes the golden text.
const char* const kCoreNames[] = {
    "DynamicArray",        "DynamicData",          "DynamicProperty",    "KeyAnyValue",     "KeyValue",
    "LocalizableMessage",  "LocalizedMethodFault", "ManagedObjectReference", "MissingObject", "MissingProperty",
    "ObjectContent",       "ObjectSpec",           "ObjectUpdate",       "PropertyChange",  "PropertyFilterSpec",
    "PropertyFilterUpdate", "PropertySpec",        "MethodFault",        "MethodFaultFault",
};

TEST(RegistryTest, Lookups) {
  // Each row is a name and the type text it must give; an empty text means the name must not be
  // found. A kind is given where the type is not a record. Matching is exact in case, and one
  // leading "oxla25:" is dropped, so a doubled, differently cased or foreign prefix fails.
  // "BaseBaseConfigInfo" and "BaseConfigInfo" both give BaseConfigInfo, which shows that a leading
  // "Base" is not simply cut off.
  const rt::rtypetest::LookupCase cases[] = {
      {"ManagedObjectReference", "types.ManagedObjectReference"},
      {"oxla25:ManagedObjectReference", "types.ManagedObjectReference"},
      {"oxla25:oxla25:ManagedObjectReference", ""},
      {"OXLA25:ManagedObjectReference", ""},
      {"managedObjectReference", ""},
      {"MethodFaultFault", "types.MethodFaultFault", rt::Kind::kInterface},
      {"BaseMethodFault", "types.MethodFault"},
      {"BaseDynamicData", "types.DynamicData"},
      {"BaseSelectionSpec", "types.SelectionSpec"},
      {"ObjectUpdateKind", "types.ObjectUpdateKind", rt::Kind::kString},
      {"PropertyChangeOp", "types.PropertyChangeOp", rt::Kind::kString},
      {"ID", "types.ID"},
      {"ArrayOfString", "types.ArrayOfString"},
      {"ArrayOfByte", "types.ArrayOfByte"},
      {"ByteSlice", ""},
      {"VirtualHardwareCompatibilityIssueFault", "types.VirtualHardwareCompatibilityIssueFault", rt::Kind::kInterface},
      {"VmConfigFaultFault", "types.VmConfigFaultFault", rt::Kind::kInterface},
      {"BaseVmConfigFault", "types.VmConfigFault"},
      {"BaseOvfFault", "types.OvfFault"},
      {"TaskScheduler", "types.TaskScheduler"},
      {"ArrayOfManagedObjectReference", "types.ArrayOfManagedObjectReference"},
      {"FileNotFoundFault", "types.FileNotFoundFault"},
      {"RetrievePropertiesEx", "types.RetrievePropertiesEx"},
      {"RetrievePropertiesExRequestType", "types.RetrievePropertiesExRequestType"},
      {"RetrievePropertiesExResponse", ""},
      {"oxla25:WaitForUpdatesEx", "types.WaitForUpdatesEx"},
      {"HttpNfcLeaseDeviceUrl", "types.HttpNfcLeaseDeviceUrl"},
      {"ArrayOfHttpNfcLeaseDeviceUrl", "types.ArrayOfHttpNfcLeaseDeviceUrl"},
      {"AnyType", ""},
      {"string", ""},
      {"", ""},
      {"AboutInfo", "types.AboutInfo"},
      {"oxla25:AboutInfo", "types.AboutInfo"},
      {"AcquireTicketResponse", ""},  // replies are not registered
      {"ArrayOfzlmqInfrastructureObjectPolicy", "types.ArrayOfZlmqInfrastructureObjectPolicy"},
      {"ArrayOfZlmqInfrastructureObjectPolicy", ""},
      {"ActiveDirectoryFaultFault", "types.ActiveDirectoryFaultFault", rt::Kind::kInterface},
      {"AdminDisabledFault", "types.AdminDisabledFault"},
      {"RDMNotSupportedFault", "types.RDMNotSupportedFault", rt::Kind::kInterface},
      {"QuarantineModeFaultFault", "types.QuarantineModeFaultFault"},
      {"CreateAlarm", "types.CreateAlarm"},
      {"CreateAlarmRequestType", "types.CreateAlarmRequestType"},
      {"CreateAlarm ", ""},
      {"createAlarm", ""},
      {"xsd:CreateAlarm", ""},
      {"QueryHostPatch_Task", "types.QueryHostPatch_Task"},
      {"QueryHostPatchRequestType", "types.QueryHostPatchRequestType"},
      {"QueryHostPatch_TaskRequestType", ""},
      {"HostSubSpecificationUpdateEvent", "types.HostSubSpecificationUpdateEvent"},
      {"BaseVirtualDevice", "types.VirtualDevice"},
      {"BaseBaseConfigInfo", "types.BaseConfigInfo"},
      {"BaseConfigInfo", "types.BaseConfigInfo"},
      {"VirtualMachineConfigSpec", "types.VirtualMachineConfigSpec"},
      {"oxla25:VirtualMachineConfigSpec", "types.VirtualMachineConfigSpec"},
      {"Oxla25:VirtualMachineConfigSpec", ""},
      // Lower-case registered names: the method pair, records, enumerations and the text type.
      {"setCustomValue", "types.SetCustomValue"},
      {"setCustomValueRequestType", "types.SetCustomValueRequestType"},
      {"SetCustomValueRequestType", ""},
      {"SetCustomValue", ""},
      {"configureTernix_Task", "types.ConfigureTernix_Task"},
      {"configureTernixRequestType", "types.ConfigureTernixRequestType"},
      {"zlmqVClockInfo", "types.ZlmqVClockInfo"},
      {"zlmqDiskInfoFlag", "types.ZlmqDiskInfoFlag", rt::Kind::kString},
      {"versionURI", "types.VersionURI", rt::Kind::kString},
      {"VersionURI", ""},
      {"LicenseManagerLicenseKey", "types.LicenseManagerLicenseKey", rt::Kind::kString},
      // Newer than the published API.
      {"PlaceVmsXCluster", "types.PlaceVmsXCluster"},
      {"ArrayOfPlaceVmsXClusterResultPlacementInfo", "types.ArrayOfPlaceVmsXClusterResultPlacementInfo"},
      {"BaseClusterClusterInitialPlacementAction", "types.ClusterClusterInitialPlacementAction"},
      {"ClusterClusterInitialPlacementActionEx", ""},
      {"ClusterClusterRelocatePlacementAction", "types.ClusterClusterRelocatePlacementAction"},
      {"HostRuntimeInfoPodVMInfo", "types.HostRuntimeInfoPodVMInfo"},
      {"InsufficientResourcesQuotaFault", "types.InsufficientResourcesQuotaFault"},
      {"InsufficientResourcesQuotaFailureNotificationMode", "types.InsufficientResourcesQuotaFailureNotificationMode",
       rt::Kind::kString},
      // List records spelled otherwise than their member records.
      {"OstelaStorageArray", ""},
      {"ArrayOfOstelaStorageArray", "types.ArrayOfOstelaStorageArray"},
      {"ArrayOfHostStovraInternalSystemCmmdsQuery", "types.ArrayOfHostStovraInternalSystemCmmdsQuery"},
  };
  Func lookup = TypeFunc();
  rt::rtypetest::ExpectLookups(lookup, cases);
  for (const char* name : kCoreNames) {
    auto [t, found] = lookup(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(t.Name(), name);
    // Starts as true so that the check proves TypeMinVersion clears the flag for a name without a
    // version, instead of leaving it untouched.
    bool has_version = true;
    TypeMinVersion(name, &has_version);
    EXPECT_FALSE(has_version) << name;
  }
  EXPECT_EQ(lookup("MethodFaultFault").first.kind(), rt::Kind::kInterface);
  // The two spellings differ in what they give: "MethodFaultFault" is a slot whose InterfaceRecord
  // is MethodFault, while "BaseMethodFault" is the MethodFault record itself.
  EXPECT_EQ(lookup("MethodFaultFault").first.InterfaceRecord(), rt::TypeOf<MethodFault>());
  EXPECT_EQ(lookup("BaseMethodFault").first.kind(), rt::Kind::kStruct);
}

TEST(RegistryTest, WholeRegistry) {
  // Every data type, enumeration, base-type name and unreleased entry of the package; the
  // internal records that other packages enter with Add come on top.
  EXPECT_EQ(kNameTables.nnames, 7072u);
  EXPECT_EQ(kNameTables.nversions, 323u);
  // The table has a row per versioned value, so an enumeration can occur in several rows; the set
  // reduces them to distinct enumerations. A row gives its type name as an offset and a length
  // into the shared text, hence the string built from both.
  std::unordered_set<std::string> enums_with_value_versions;
  for (std::uint32_t i = 0; i < kNameTables.nvalue_versions; ++i) {
    const auto& e = kNameTables.value_versions[i];
    enums_with_value_versions.insert(std::string(kNameTables.text + e.type, e.type_len));
  }
  EXPECT_EQ(enums_with_value_versions.size(), 26u);
  // The families: fault elements held as any fault of their record, the base-type names (and the
  // unreleased one of the placement action), the enumerations and named texts.
  std::size_t holders = 0, base_names = 0, texts = 0;
  // Goes from index to name and back through FindName, so the loop also proves that each name in
  // the table can be found by searching for it.
  for (std::uint32_t i = 0; i < kNameTables.nnames; ++i) {
    std::string_view name = rt::NameAt(kNameTables, i);
    rt::Type t;
    ASSERT_TRUE(rt::FindName(kNameTables, name, &t)) << name;
    holders += t.kind() == rt::Kind::kInterface;
    texts += t.kind() == rt::Kind::kString;
    // Counts a name only when the rest of it is the type's own name. "BaseBaseConfigInfo" counts,
    // since it gives BaseConfigInfo; "BaseConfigInfo" does not, since its type is not called
    // ConfigInfo. The prefix test comes first and guarantees the four characters that substr
    // skips.
    base_names += name.starts_with("Base") && t.Name() == name.substr(4);
  }
  EXPECT_EQ(holders, 99u);
  EXPECT_EQ(base_names, 355u);
  EXPECT_EQ(texts, 443u);  // 439 enumerations, the three of the quota fault, versionURI

  // In the first check below, the explicit length of 10 covers the nine letters and the NUL after
  // them; without it the view would end before the NUL and the name would be found.
  Func lookup = TypeFunc();
  // Names no server should send: a NUL inside, a megabyte, the prefix alone many times.
  EXPECT_FALSE(lookup(std::string_view("AboutInfo\0", 10)).second);
  EXPECT_FALSE(lookup(std::string(1 << 20, 'A')).second);
  std::string prefixes;
  for (int i = 0; i < 1000; ++i) prefixes += "oxla25:";
  // One prefix is dropped and 999 remain in front of the name, so nothing matches.
  EXPECT_FALSE(lookup(prefixes + "AboutInfo").second);
  // The list's name and its member type are spelled differently, so the member type cannot be
  // derived from the list's name.
  EXPECT_EQ(rt::TypeOf<ArrayOfOstelaStorageArray>().FieldAt(0).type().String(), "[]types.OSTELAStorageArray");
  // A registration of the base types bound the name to HostEvent first; the record's own wins.
  EXPECT_EQ(lookup("HostSubSpecificationUpdateEvent").first.Base(), rt::TypeOf<HostEvent>());
  EXPECT_EQ(lookup("ActiveDirectoryFaultFault").first.InterfaceRecord(), rt::TypeOf<ActiveDirectoryFault>());

  // An empty version means the name has no entry. A version belongs to the exact name:
  // QueryCompatibleVmnicsFromHosts has it on the request record and not on the method element,
  // while UpdatePodVMProperty has it the other way round.
  const std::pair<std::string, std::string> versions[] = {
      {"ArrayOfClusterComputeResourceHostEvacuationInfo", "8.0.3.0"},
      {"ClusterComputeResourceHostEvacuationInfo", "8.0.3.0"},
      {"AboutInfo", ""},
      {"ArrayOfAlarmState", ""},
      {"QueryCompatibleVmnicsFromHostsRequestType", "8.0.0.1"},
      {"QueryCompatibleVmnicsFromHosts", ""},
      {"QuarantineModeFault", ""},
      {"QuarantineModeFaultFault", ""},
      {"ClusterComputeResourceDumeloHealthStatus", "7.0.1.1"},
      {"ClusterClusterInitialPlacementAction", "8.0.0.1"},
      {"ClusterClusterInitialPlacementActionEx", "9.1.0.0"},
      {"UpdatePodVMProperty", "9.1.0.0"},
      {"UpdatePodVMPropertyRequestType", ""},
      {"HostRuntimeInfoPodVMInfo", "9.1.0.0"},
      {"ArrayOfOstelaStorageArrayDiscoverySvcInfo", "8.0.0.0"},
      {"UntrustedCertificate", "8.0.3.0"},
  };
  for (const auto& [name, version] : versions) {
    bool found = false;
    EXPECT_EQ(TypeMinVersion(name, &found), version) << name;
    // The flag must agree with the text, so a caller can rely on either one to tell that there is
    // no version.
    EXPECT_EQ(found, !version.empty()) << name;
  }
  bool found = false;
  EXPECT_EQ(EnumValueMinVersion("CannotUseNetworkReason", "MismatchedRealTimeDvs", &found), "8.0.3.1");
  EXPECT_TRUE(found);
  // The flag is still true from the previous call, so this also shows that a value without a
  // version sets it back to false.
  EnumValueMinVersion("CannotUseNetworkReason", "MismatchedEnsMode", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(EnumValueMinVersion("HostFileSystemVolumeFileSystemType", "stovraD", &found), "7.0.1.0");
}

// Fills every text, list and optional member of a record one level deep, through its type alone.
void FillMembers(rt::Type t, void* v) {
  // Expects a value fresh from rt::New: a pointer member is overwritten without releasing what it
  // held. Numbers, truth values, slots and nested records, the embedded base among them, keep
  // their initial state.
  for (std::size_t i = 0; i < t.NumField(); ++i) {
    rt::Field f = t.FieldAt(i);
    rt::Type ft = f.type();
    // The address comes from the type table's offset and not from the C++ member, which is what
    // lets a wrong table show up as a bad write.
    char* at = static_cast<char*>(v) + f.offset;
    if (ft.kind() == rt::Kind::kString) *reinterpret_cast<std::string*>(at) = "x";
    if (ft.kind() == rt::Kind::kSlice) rt::SliceResize(ft.Elem(), *reinterpret_cast<rt::SliceData*>(at), 2);
    // The new element now belongs to the record and is released with it by the rt::Delete of the
    // outer value.
    if (ft.kind() == rt::Kind::kPointer) reinterpret_cast<rt::PtrData*>(at)->p = rt::New(ft.Elem());
  }
}

TEST(RegistryTest, EveryRecordCopiesComparesAndFrees) {
  // Through the type tables alone: a filled value of every registered record, its deep copy,
  // equality, and the release of both (run under the address sanitizer, a table that disagrees
  // with its record's layout shows here).
  std::size_t records = 0;
  for (std::uint32_t i = 0; i < kNameTables.nnames; ++i) {
    rt::Type t;
    ASSERT_TRUE(rt::FindName(kNameTables, rt::NameAt(kNameTables, i), &t));
    // Slots and named texts have no members to fill, so they are passed over here and stay out of
    // the count.
    if (t.kind() != rt::Kind::kStruct) continue;
    ++records;
    void* v = rt::New(t);
    FillMembers(t, v);
    // The copy must own its texts, lists and optional values. If it shared any with the original,
    // the two releases below would free the same storage twice.
    void* c = rt::Clone(t, v);
    EXPECT_TRUE(rt::Equal(t, v, c)) << t.String();
    rt::Delete(t, c);
    rt::Delete(t, v);
  }
  // Counts names and not distinct records, so a record with a "Base" name is exercised more than
  // once. The figure fits the ones in WholeRegistry: 7072 names less 99 slots and 443 texts leaves
  // 6530.
  EXPECT_EQ(records, 6530u);
}

TEST(RegistryTest, FamiliesOfTheWholeRegistry) {
  // Method element and request record: one layout, distinct types.
  rt::Type m = rt::TypeOf<AbandonHciWorkflow>(), r = rt::TypeOf<AbandonHciWorkflowRequestType>();
  EXPECT_FALSE(m == r);
  // Fatal on failure, because the tag comparison below reads field 0 and needs it to exist.
  ASSERT_EQ(m.NumField(), 1u);
  EXPECT_EQ(r.NumField(), 1u);
  EXPECT_EQ(m.FieldAt(0).tag, r.FieldAt(0).tag);
  // A record twin: the fault's base and fields, not the fault itself.
  rt::Type q = rt::TypeOf<QuarantineModeFaultFault>();
  EXPECT_EQ(q.Base(), rt::TypeOf<VmConfigFault>());
  // The embedded base counts as field 0, so the record's own two members sit at 1 and 2.
  ASSERT_EQ(q.NumField(), 3u);
  EXPECT_EQ(q.FieldAt(1).tag, R"(xml:"vmName" json:"vmName")");
  EXPECT_EQ(q.FieldAt(2).tag, R"(xml:"faultType" json:"faultType")");
  EXPECT_FALSE(q == rt::TypeOf<QuarantineModeFault>());
  // The reply of the lower-case method fixes its own element name.
  EXPECT_EQ(rt::TypeOf<SetCustomValueResponse>().NumField(), 1u);
  // The single member holds the element name. The tag keeps the lower-case first letter that the
  // C++ type name does not have.
  EXPECT_EQ(rt::TypeOf<SetCustomValueResponse>().FieldAt(0).tag, R"(xml:"setCustomValueResponse")");
  // Lists of a record others extend hold any of them, each with its type.
  EXPECT_EQ(rt::TypeOf<ArrayOfEvent>().FieldAt(0).type().String(), "[]types.BaseEvent");
  EXPECT_EQ(rt::TypeOf<ArrayOfEvent>().FieldAt(0).tag, R"(xml:"Event,omitempty,typeattr" json:"_value")");
  // The contrasting case: these elements are held directly as their own type and not through a
  // Base type.
  EXPECT_EQ(rt::TypeOf<ArrayOfManagedEntityStatus>().FieldAt(0).type().String(), "[]types.ManagedEntityStatus");
  // The unreleased placement records carry no JSON names of their own.
  EXPECT_EQ(rt::TypeOf<PlaceVmsXClusterSpec>().FieldAt(1).tag, R"(xml:"resourcePools,omitempty")");
  EXPECT_EQ(rt::TypeOf<PlaceVmsXCluster>().FieldAt(0).tag, R"(xml:"_this")");
  EXPECT_EQ(rt::TypeOf<UpdatePodVMProperty>().FieldAt(0).tag, R"(xml:"_this" json:"-")");
  EXPECT_EQ(rt::TypeOf<UpdatePodVMProperty>().FieldAt(2).tag,
            R"(xml:"property,omitempty,typeattr" json:"property,omitempty")");
  EXPECT_EQ(rt::TypeOf<UpdatePodVMPropertyResponse>().NumField(), 0u);
  EXPECT_EQ(rt::TypeOf<PlaceVmsXClusterResponse>().FieldAt(0).tag, R"(xml:"returnval")");
  // Responses have type tables, as the checks above use, but are not entered in the registry, so
  // looking one up by name fails.
  EXPECT_FALSE(TypeFunc()("PlaceVmsXClusterResponse").second);
  // A fault satisfies the bases of its chain, not BaseDynamicData.
  rt::Type fnf = rt::PointerTo(rt::TypeOf<FileNotFound>());
  // Assignability is asked of the pointer type because a slot of a Base type holds a reference to
  // a record, not the record itself.
  for (rt::Type base : {rt::Iface<FileFault>::InterfaceType(), rt::Iface<OxlaFault>::InterfaceType(),
                        rt::Iface<MethodFault>::InterfaceType()})
    EXPECT_TRUE(fnf.AssignableTo(base)) << base.String();
  EXPECT_FALSE(fnf.AssignableTo(rt::Iface<DynamicData>::InterfaceType()));
  rt::Type disk = rt::PointerTo(rt::TypeOf<VirtualDisk>());
  EXPECT_TRUE(disk.AssignableTo(rt::Iface<VirtualDevice>::InterfaceType()));
  // A device reaches DynamicData through its chain of bases, unlike the fault above, whose chain
  // ends at MethodFault.
  EXPECT_TRUE(disk.AssignableTo(rt::Iface<DynamicData>::InterfaceType()));
  // Lists compare element by element, so the order of the values is checked along with their
  // texts.
  EXPECT_EQ(InsufficientResourcesQuotaResourceQuotaType::Strings(),
            (rt::List<std::string>{"reservation", "configuredSize"}));
}

TEST(RegistryTest, MethodRecords) {
  // The method element and its request record: one layout, the target first and out of JSON.
  rt::Type m = rt::TypeOf<CreateFilter>(), r = rt::TypeOf<CreateFilterRequestType>();
  EXPECT_FALSE(m == r);
  // Fatal on failure, since the loop and the tag checks below read fields 0 to 2.
  ASSERT_EQ(m.NumField(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.FieldAt(i).name, r.FieldAt(i).name);
    EXPECT_EQ(m.FieldAt(i).tag, r.FieldAt(i).tag);
  }
  EXPECT_EQ(m.FieldAt(0).tag, R"(xml:"_this" json:"-")");
  EXPECT_EQ(m.FieldAt(2).tag, R"(xml:"partialUpdates" json:"partialUpdates")");
  // Responses: one returnval, or nothing.
  EXPECT_EQ(rt::TypeOf<WaitForUpdatesExResponse>().FieldAt(0).type().String(), "*types.UpdateSet");
  EXPECT_EQ(rt::TypeOf<RetrievePropertiesResponse>().FieldAt(0).type().String(), "[]types.ObjectContent");
  EXPECT_EQ(rt::TypeOf<DestroyPropertyFilterResponse>().NumField(), 0u);
  WaitForUpdatesEx wait;
  // Options is itself optional and starts out empty, so it needs a value before a member can be
  // reached through it.
  wait.Options = WaitOptions{};
  wait.Options->MaxWaitSeconds = 0;  // present and zero: written
  EXPECT_TRUE(wait.Options->MaxWaitSeconds.has_value());
}

TEST(RegistryTest, RootsHaveNoBase) {
  // A root reports its missing base as an invalid type, which is what ends a loop that climbs the
  // chain with Base().
  for (rt::Type t : {rt::TypeOf<DynamicData>(), rt::TypeOf<MethodFault>(), rt::TypeOf<DynamicArray>(),
                     rt::TypeOf<DynamicProperty>(), rt::TypeOf<ManagedObjectReference>()})
    EXPECT_FALSE(t.Base().valid()) << t.String();
  EXPECT_EQ(rt::TypeOf<KeyValue>().Base(), rt::TypeOf<DynamicData>());
  // Three steps up: FileNotFound to FileFault, to OxlaFault, to MethodFault.
  EXPECT_EQ(rt::TypeOf<FileNotFound>().Base().Base().Base(), rt::TypeOf<MethodFault>());
}

// The registry is the process's own, filled at its start: entries added later stay for the rest
// of the process, so they are added in a child of this one, and the other tests (and this one,
// run again) find the registry as it started.
TEST(RegistryTest, AddIsSeenByAnEarlierLookupAndWins) {
  const auto run = ::platform::testing::RunInChild([] {
    bool ok = true;
    // Gathers the outcome into ok and carries on after a failure, so one run reports each
    // condition that does not hold. The child's result is the one truth value returned at the end.
    const auto check = [&ok](bool holds, const char* what) {
      if (!holds) std::fprintf(stderr, "does not hold: %s\n", what);
      ok = ok && holds;
    };
    // Taken before anything is added and used throughout, so the later hits prove that a lookup
    // reads the current registry and not a copy made when it was obtained.
    Func lookup = TypeFunc();
    check(!lookup("InternalDynamicTypeManagerSample").second, "not found before it is added");
    Add("InternalDynamicTypeManagerSample", rt::TypeOf<KeyValue>());
    auto [t, found] = lookup("InternalDynamicTypeManagerSample");
    check(found && t == rt::TypeOf<KeyValue>(), "found once added, as the type added");
    check(lookup("oxla25:InternalDynamicTypeManagerSample").second, "found with its namespace");

    Add("KeyValue", rt::TypeOf<KeyAnyValue>());  // a later entry replaces a generated one
    check(lookup("KeyValue").first == rt::TypeOf<KeyAnyValue>(), "a later entry replaces");
    // Adding a name again replaces the earlier entry, including one that was itself a replacement;
    // the last Add decides.
    Add("KeyValue", rt::TypeOf<KeyValue>());
    check(lookup("KeyValue").first == rt::TypeOf<KeyValue>(), "and is replaced again");
    // The empty name is not found in the registry as it starts, and Add takes it as a key like any
    // other.
    Add("", rt::TypeOf<ID>());
    check(lookup("").first == rt::TypeOf<ID>(), "even the empty name");
    return ok;
  });
  EXPECT_TRUE(run.ok);
  // The parent's registry must be unchanged, otherwise tests that run after this one would see the
  // child's entries.
  EXPECT_FALSE(TypeFunc()("InternalDynamicTypeManagerSample").second) << "added in this process";
}

TEST(RegistryTest, LookupsAllocateNothing) {
  Func lookup = TypeFunc();
  // One lookup before the counter is read keeps anything a first call may set up out of the
  // measurement.
  lookup("ManagedObjectReference");
  long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    lookup("ManagedObjectReference");
    lookup("oxla25:PropertyFilterSpec");
    // A miss is measured as well, since it must be as free of allocations as a plain or a prefixed
    // hit.
    lookup("NoSuchType");
  }
  EXPECT_EQ(allocations.load(), before);
}

TEST(PrimitiveTest, TablesBothWays) {
  struct Case {
    std::string name;
    rt::Type type;
  };
  const Case cases[] = {
      {"boolean", rt::Bool()},  {"byte", rt::Uint8()},     {"short", rt::Int16()},    {"int", rt::Int32()},
      {"long", rt::Int64()},    {"float", rt::Float32()},  {"double", rt::Float64()}, {"string", rt::String()},
      {"binary", rt::Bytes()},  {"dateTime", rt::TimeType()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrimitiveTypeByName(c.name), c.type) << c.name;
    EXPECT_EQ(PrimitiveNameByType(c.type), c.name) << c.name;
    EXPECT_EQ(QuorbiTypeName(c.type), c.name);
  }
  // The table holds bare names; a caller has to strip a namespace prefix before asking.
  EXPECT_FALSE(PrimitiveTypeByName("xsd:string").valid());
  // The name "byte" belongs to the unsigned 8-bit type, so the signed one has no name and gives an
  // empty text.
  EXPECT_EQ(PrimitiveNameByType(rt::Int8()), "");
  // A byte list built with SliceOf must be treated like rt::Bytes(). Other lists, as in the last
  // check, get their type text instead of a schema name.
  EXPECT_EQ(QuorbiTypeName(rt::SliceOf(rt::Uint8())), "binary");
  EXPECT_EQ(QuorbiTypeName(rt::TypeOf<KeyAnyValue>()), "KeyAnyValue");
  EXPECT_EQ(QuorbiTypeName(rt::SliceOf(rt::String())), "[]string");
}

TEST(ReferenceTest, TextForms) {
  ManagedObjectReference ref{"VirtualMachine", "vm-42", "guid-1"};
  // The text form leaves out the server GUID, so a reference read back from it cannot recover that
  // part.
  EXPECT_EQ(String(ref), "VirtualMachine:vm-42");
  EXPECT_EQ(String(ManagedObjectReference{}), ":");
  EXPECT_EQ(Reference(ref), ref);

  struct Case {
    std::string text;
    bool ok;
    std::string type, value;
  };
  // The text is split at its first colon, so "a:b:c" gives type "a" and value "b:c", and a lone
  // colon gives two empty parts. A text without a colon fails, and the expected type and value are
  // then those the reference held before.
  const Case cases[] = {
      {"HostSystem:host-1", true, "HostSystem", "host-1"},
      {"a:b:c", true, "a", "b:c"},
      {":", true, "", ""},
      {"no-colon", false, "VirtualMachine", "vm-42"},
      {"", false, "VirtualMachine", "vm-42"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy of a filled reference, so a failed parse that changed it
    // would show. The GUID must survive a successful parse too.
    ManagedObjectReference r = ref;
    EXPECT_EQ(FromString(r, c.text), c.ok) << c.text;
    EXPECT_EQ(r.Type, c.type) << c.text;
    EXPECT_EQ(r.Value, c.value) << c.text;
    EXPECT_EQ(r.ServerGUID, "guid-1") << c.text;
  }

  // The value is escaped as in a URL query, a space becoming "+" and a slash "%2F". The type is
  // written unchanged, as the next check shows.
  EXPECT_EQ(Encode(ManagedObjectReference{"Datastore", "ds 1/a", ""}), "Datastore-ds+1%2Fa");
  EXPECT_EQ(Encode(ManagedObjectReference{"A b/c", "", ""}), "A b/c-");
}

TEST(ReferenceTest, ServerGuidMakesADifferentKey) {
  ManagedObjectReference a{"VirtualMachine", "vm-1", ""}, b{"VirtualMachine", "vm-1", "other"};
  EXPECT_FALSE(a == b);
  // Of the three entries the second "a" is a duplicate, while "b" differs in its GUID alone and
  // stays, which leaves two.
  std::unordered_set<ManagedObjectReference> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  // The set would be correct even with equal hashes, so this checks separately that the GUID takes
  // part in the hash.
  EXPECT_NE(std::hash<ManagedObjectReference>()(a), std::hash<ManagedObjectReference>()(b));
}

TEST(HelperTest, NewBoolAndEnumerationTexts) {
  auto t1 = NewBool(true), t2 = NewBool(true), f = NewBool(false);
  EXPECT_TRUE(t1.has_value() && *t1);
  EXPECT_TRUE(f.has_value() && !*f);
  // Each call gives storage of its own, so changing one value cannot change another that was made
  // from the same truth value.
  EXPECT_NE(t1.get(), t2.get());

  EXPECT_EQ(EnumValuesAsStrings(rt::List<ObjectUpdateKind>{}).size(), 0u);
  auto kinds = ObjectUpdateKind::Strings();
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[2], "leave");
  auto ops = EnumValuesAsStrings(PropertyChangeOp::Values());
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[3], "indirectRemove");
  EXPECT_EQ(TaskInfoState::Values()[1].value, TaskInfoStateRunning);
}

TEST(HelperTest, PerfCounterName) {
  PerfCounterInfo counter;
  counter.RollupType.value = PerfSummaryTypeAverage;
  ElementDescription name, group;
  name.Key = "usage";
  group.Key = "cpu";
  counter.NameInfo = name;
  counter.GroupInfo = group;
  // The parts are the group's key, the counter's key and the rollup type, joined by dots.
  EXPECT_EQ(Name(counter), "cpu.usage.average");
  // A description of a derived record counts by its own part.
  ExtendedElementDescription derived;
  derived.ElementDescription = group;
  derived.ElementDescription.Key = "mem";
  counter.GroupInfo = derived;
  EXPECT_EQ(Name(counter), "mem.usage.average");
  // A counter that lacks a description gets an empty key in its place.
  counter.GroupInfo.reset();
  EXPECT_EQ(Name(counter), ".usage.average");
  // With all three parts empty the two dots remain, so the number of parts in a name stays the
  // same.
  EXPECT_EQ(Name(PerfCounterInfo{}), "..");
}

TEST(HelperTest, TheInitialPlacementActionIsHandedOutAsACopy) {
  ClusterClusterInitialPlacementAction action;
  action.Pool = {"ResourcePool", "resgroup-1", ""};
  auto copy = GetClusterClusterInitialPlacementAction(action);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Pool, action.Pool);
  // Changing the copy and then reading the original shows that they share no storage for the
  // reference's text.
  copy->Pool.Value = "resgroup-2";
  EXPECT_EQ(action.Pool.Value, "resgroup-1");
  EXPECT_NE(copy.get(), &action);
  EXPECT_EQ(TypeFunc()("BaseClusterClusterInitialPlacementAction").first,
            rt::TypeOf<ClusterClusterInitialPlacementAction>());
}

// The bytes of a list read each element's text as a number: what does not read is the server's
// text, shown quoted and cut in the error.
TEST(HelperTest, ByteListErrorsShowTheServersText) {
  // The first row reads as a number but exceeds 255, the largest value of 8 bits; the second does
  // not read as a number at all. They fail at different steps and so give different messages.
  struct Row {
    const char* what;
    std::string text, error;
  } rows[] = {
      {"a byte past 8 bits", "300", "parsing \"byte\": uint8 overflow"},
      {"a huge text", platform::testing::kHugeServerText,
       "strconv.ParseInt: parsing " + platform::testing::HugeShown() + ": invalid syntax"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ArrayOfByte bytes;
    // The valid byte in front means the error has to come from the second element, after decoding
    // has already begun to fill the list.
    xml::Decoder d("<ArrayOfByte><byte>1</byte><byte>" + row.text + "</byte></ArrayOfByte>");
    auto st = d.Decode(&bytes);
    EXPECT_EQ(st ? "" : st.error().Message(), row.error);
  }
}

TEST(FaultTest, GetGivesTheRecordsOwnPart) {
  FileNotFound fnf;
  // Get returns a reference into the record, so the message lands in the embedded MethodFault; the
  // next line finds it again by the full member path.
  Get<MethodFault>(fnf).FaultMessage.push_back(LocalizableMessage{{}, "k", {}, "m"});
  EXPECT_EQ(fnf.FileFault.OxlaFault.MethodFault.FaultMessage.size(), 1u);
  EXPECT_EQ(&Get<FileFault>(fnf), &fnf.FileFault);
  EXPECT_EQ(&Get<FileNotFound>(fnf), &fnf);

  LocalizedMethodFault lmf;
  lmf.Fault = fnf;
  EXPECT_EQ(lmf.Fault.Get()->FaultMessage[0].Key, "k");
  EXPECT_EQ(GetLocalizedMethodFault(lmf), &lmf);
  // Checked at compile time, in both directions: the trait must hold for the record itself and be
  // false for an unrelated one.
  static_assert(HasLocalizedMethodFault<LocalizedMethodFault>);
  static_assert(!HasLocalizedMethodFault<MethodFault>);

  // A fault satisfies BaseMethodFault, not BaseDynamicData.
  rt::Type p = rt::PointerTo(rt::TypeOf<FileNotFound>());
  EXPECT_TRUE(p.AssignableTo(rt::Iface<MethodFault>::InterfaceType()));
  EXPECT_FALSE(p.AssignableTo(rt::Iface<DynamicData>::InterfaceType()));
  EXPECT_TRUE(rt::PointerTo(rt::TypeOf<TraversalSpec>()).AssignableTo(rt::Iface<SelectionSpec>::InterfaceType()));
  rt::Type issue = rt::PointerTo(rt::TypeOf<VirtualHardwareCompatibilityIssue>());
  EXPECT_TRUE(issue.AssignableTo(rt::Iface<VmConfigFault>::InterfaceType()));
  EXPECT_TRUE(issue.AssignableTo(rt::Iface<OxlaFault>::InterfaceType()));
  // FileFault and VmConfigFault are separate branches under OxlaFault, so sharing that ancestor
  // does not make one assignable to the other.
  EXPECT_FALSE(issue.AssignableTo(rt::Iface<FileFault>::InterfaceType()));
  EXPECT_EQ(TypeFunc()("VmConfigFaultFault").first.kind(), rt::Kind::kInterface);
}

// Builds a fault whose cause holds another fault, copies the outermost value, and changes the
// innermost record through the copy. The original keeps "/a" only if the copy went through both
// slots and the optional cause.
TEST(FaultTest, CauseChainsCopyDeeply) {
  LocalizedMethodFault outer;
  FileNotFound inner;
  inner.FileFault.File = "/a";
  LocalizedMethodFault cause;
  cause.Fault = inner;
  RuntimeFault top;
  top.MethodFault.FaultCause = cause;
  outer.Fault = top;
  LocalizedMethodFault copy = outer;
  auto* f = copy.Fault.Get()->FaultCause->Fault.As<FileNotFound>();
  // Fatal on failure, because the pointer is written through on the next line.
  ASSERT_NE(f, nullptr);
  f->FileFault.File = "/b";
  EXPECT_EQ(outer.Fault.Get()->FaultCause->Fault.As<FileNotFound>()->FileFault.File, "/a");
  // The values differ only in the path inside the inner fault, so comparison must follow the slots
  // and the cause down to the record they hold.
  EXPECT_FALSE(copy == outer);
}

// The core records' type information, against the reviewed dump.
TEST(RegistryTest, GoldenDumpOfTheCoreRecords) {
  std::string dump;
  Func lookup = TypeFunc();
  for (const char* name : kCoreNames) dump += std::string(name) + " = " + rt::Describe(lookup(name).first);
  for (const char* name : {"ID", "ObjectUpdateKind", "PropertyChangeOp"})
    dump += std::string(name) + " = " + rt::Describe(lookup(name).first);
  std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/core.golden";
  // With the variable set, the file is rewritten before it is read back, so that run compares the
  // dump with itself. The temporary stream closes at the end of the statement, which puts the text
  // on file before the next line opens it.
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(path) << dump;
  // A golden file that cannot be opened leaves the expected text empty, and the comparison then
  // fails with the whole dump shown.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(dump, want.str()) << "rerun with OZV_UPDATE_GOLDEN=1 after reviewing the change";
}

}  // namespace
}  // namespace stratolink::oxla25::types

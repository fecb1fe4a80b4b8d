/*
 * Checks ToConfigSpec in two ways. The first tests build small infos by hand and pin the edge
 * cases: empty records, absent lists, number ranges and defaults. The last fills a whole info and
 * walks the spec's members through runtime type descriptions, comparing each with the source that
 * kSpecMembers names for it, and then compares the JSON form with a stored file. Infos are passed
 * as lvalues, so the conversion works on a copy and the original stays usable as the expected
 * value. A member added to either record fails the last test until the tables account for it.
 */
#include "stratolink/oxla25/types/config_spec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "pkg/api/apitest/golden.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/PelboConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/PelboOvfSectionInfo.gen.h"
#include "stratolink/oxla25/types/records/PelboProductInfo.gen.h"
#include "stratolink/oxla25/types/records/PelboPropertyInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIController.gen.h"
#include "stratolink/oxla25/types/records/VmConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/VmConfigSpec.gen.h"
#include "stratolink/oxla25/types/typestest.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;

// R has to embed VirtualDevice, since the key is written through that part of it. Returning r
// wraps the whole R in the interface slot, so the device keeps its concrete type.
template <class R>
rt::Iface<VirtualDevice> DeviceWithKey(std::int32_t key) {
  R r;
  rt::Get<VirtualDevice>(r).Key = key;
  return r;
}

// The three records are judged independently: setting a member in one must not make the others
// appear. The text cases use FtMetadataDirectory, FaultToleranceType and StandbyAction, each the
// last member its AllEmpty overload looks at, so a check that stops early would be noticed.
TEST(ToConfigSpecTest, EmbeddedRecordsLeftOutWhenEmpty) {
  struct Case {
    std::string_view name;
    std::function<void(VirtualMachineConfigInfo&)> change;
    bool files, flags, powerOps;
  };
  const Case cases[] = {
      {"all empty", [](VirtualMachineConfigInfo&) {}, false, false, false},
      {"one file text", [](VirtualMachineConfigInfo& i) { i.Files.FtMetadataDirectory = "ft"; },
       true, false, false},
      {"a flag set to false",
       [](VirtualMachineConfigInfo& i) { i.Flags.VbsEnabled = NewBool(false); }, false, true,
       false},
      {"a flag text",
       [](VirtualMachineConfigInfo& i) { i.Flags.FaultToleranceType = "checkpointing"; }, false,
       true, false},
      {"a power-op text",
       [](VirtualMachineConfigInfo& i) { i.DefaultPowerOps.StandbyAction = "checkpoint"; }, false,
       false, true},
  };
  for (const auto& c : cases) {
    // A fresh info for each case, so that no earlier change can make a record present.
    VirtualMachineConfigInfo info;
    c.change(info);
    const VirtualMachineConfigSpec spec = ToConfigSpec(info);
    EXPECT_EQ(spec.Files.has_value(), c.files) << c.name;
    EXPECT_EQ(spec.Flags.has_value(), c.flags) << c.name;
    EXPECT_EQ(spec.PowerOpInfo.has_value(), c.powerOps) << c.name;
    if (spec.Files) {
      // Read only after the presence check, because dereferencing an absent optional is not
      // allowed. The info still holds its value here, as ToConfigSpec emptied a copy.
      EXPECT_EQ(*spec.Files, info.Files) << c.name;
    }
    if (spec.Flags) {
      EXPECT_EQ(*spec.Flags, info.Flags) << c.name;
    }
    if (spec.PowerOpInfo) {
      EXPECT_EQ(*spec.PowerOpInfo, info.DefaultPowerOps) << c.name;
    }
  }
}

TEST(ToConfigSpecTest, DevicesBecomeAddChangesTheSpecOwns) {
  VirtualMachineConfigInfo info;
  info.Files.VmPathName = "[ds] vm/vm.vmx";
  // Three different device types with distinct keys, so a swapped order or a lost concrete type
  // shows up in the comparisons below.
  info.Hardware.Device = {DeviceWithKey<VirtualPCIController>(100),
                          DeviceWithKey<VirtualDisk>(2000), DeviceWithKey<VirtualE1000>(4000)};
  VirtualMachineConfigSpec spec = ToConfigSpec(info);
  // Stops the test on a wrong count, since the loop indexes three entries.
  ASSERT_EQ(spec.DeviceChange.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const VirtualDeviceConfigSpec& c = *spec.DeviceChange[i].Get();
    // Asks for the exact type in the slot, a pointer to VirtualDeviceConfigSpec, which a record
    // extending it would not satisfy.
    EXPECT_EQ(spec.DeviceChange[i].type(), rt::PointerTo(rt::TypeOf<VirtualDeviceConfigSpec>()))
        << i;
    EXPECT_EQ(c.Operation.value, VirtualDeviceConfigSpecOperationAdd) << i;
    EXPECT_EQ(c.FileOperation.value, VirtualDeviceConfigSpecFileOperationCreate) << i;
    // Compared by content, since the spec's device is a separate object from the info's.
    EXPECT_TRUE(rt::DeepEqual(c.Device, info.Hardware.Device[i])) << i;
    EXPECT_TRUE(c.Profile.IsNil() && !c.Backing && c.FilterSpec.IsNil() && c.ChangeMode.empty())
        << i;
  }
  // The spec holds values of its own: changing them leaves the info as it was.
  spec.Files->VmPathName = "[ds] other/other.vmx";
  // If the two shared one device, the info's key would now read 2001 instead of 2000.
  spec.DeviceChange[1].Get()->Device.Get()->Key = 2001;
  EXPECT_EQ(info.Files.VmPathName, "[ds] vm/vm.vmx");
  EXPECT_EQ(info.Hardware.Device[1].Get()->Key, 2000);

  // No devices, or a present empty list: no changes at all.
  info.Hardware.Device.Reset();
  EXPECT_TRUE(ToConfigSpec(info).DeviceChange.IsNil());
  // Unlike Reset, this leaves a list that is present with no entries. The result has to be the
  // same nil list.
  info.Hardware.Device.SetEmpty();
  EXPECT_TRUE(ToConfigSpec(info).DeviceChange.IsNil());
}

TEST(ToConfigSpecTest, HardwareAndNumbers) {
  // Both ends of the 32-bit range and -1 must survive the widening. A conversion through an
  // unsigned type would turn -1 into 4294967295.
  for (std::int32_t mb : {4096, -1, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max()}) {
    VirtualMachineConfigInfo info;
    info.Hardware.MemoryMB = mb;
    EXPECT_EQ(ToConfigSpec(info).MemoryMB, std::int64_t{mb});
  }
  VirtualMachineConfigInfo info;
  // These three are set precisely because the conversion drops them. Two have a member of the same
  // name in the spec, so their absence there is deliberate behaviour that this test holds in
  // place.
  info.TdxEnabled = NewBool(true);
  info.SevSnpEnabled = NewBool(false);
  info.Hardware.AutoCoresPerSocket = NewBool(true);
  const VirtualMachineConfigSpec spec = ToConfigSpec(info);
  EXPECT_FALSE(spec.TdxEnabled);
  EXPECT_FALSE(spec.SevSnpEnabled);
  // Comparing with a default spec covers the remaining members at once: an otherwise empty info
  // may not make any of them present or non-zero.
  EXPECT_EQ(spec, VirtualMachineConfigSpec{})
      << "nothing of an empty info but these three is carried";
}

TEST(ToConfigSpecTest, FeatureMaskAndNuma) {
  VirtualMachineConfigInfo info;
  // Every text of the first mask differs, so two registers exchanged in the member-by-member copy
  // would be caught. The second has a large negative level and only its last text set, which shows
  // that empty texts stay empty.
  info.CpuFeatureMask = {HostCpuIdInfo{{}, 1, "intel", "a", "b", "c", "d"},
                         HostCpuIdInfo{{}, -2147483647, "", "", "", "", "e"}};
  // The two flags are opposite on purpose: taking the wrong one would give true where the spec
  // must hold false.
  info.NumaInfo = VirtualMachineVirtualNumaInfo{{}, 4, NewBool(true), NewBool(false)};
  const VirtualMachineConfigSpec spec = ToConfigSpec(info);
  ASSERT_EQ(spec.CpuFeatureMask.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const VirtualMachineCpuIdInfoSpec& m = spec.CpuFeatureMask[i];
    EXPECT_EQ(m.ArrayUpdateSpec.Operation.value, ArrayUpdateOperationAdd);
    EXPECT_TRUE(m.ArrayUpdateSpec.RemoveKey.IsNil());
    ASSERT_TRUE(m.Info);
    // Whole records are compared, which works because the sources leave their embedded first
    // member at its default, the one part the conversion does not copy.
    EXPECT_EQ(*m.Info, info.CpuFeatureMask[i]);
  }
  ASSERT_TRUE(spec.VirtualNuma);
  // The 4 and the final false arrive, and the true between them has no counterpart in the change
  // form.
  EXPECT_EQ(*spec.VirtualNuma, (VirtualMachineVirtualNuma{{}, 4, NewBool(false)}));

  info.CpuFeatureMask.Reset();
  // Leaves a present but empty list, the case in which the spec's list must still be nil.
  info.CpuFeatureMask.SetEmpty();
  info.NumaInfo.reset();
  const VirtualMachineConfigSpec none = ToConfigSpec(info);
  EXPECT_TRUE(none.CpuFeatureMask.IsNil());
  EXPECT_FALSE(none.VirtualNuma);
}

TEST(ToConfigSpecTest, PackagedApplicationConfiguration) {
  VmConfigInfo app;
  PelboProductInfo product;
  product.Key = 1;
  product.Name = "web";
  product.AppUrl = "https://web.example";
  app.Product = {product};
  // The three states the flag can have: absent, true and false. The keys 1, 2 and 3 tell the
  // entries apart after the conversion.
  PelboPropertyInfo unset, configurable, fixed;
  unset.Key = 1;
  configurable.Key = 2;
  configurable.UserConfigurable = NewBool(true);
  fixed.Key = 3;
  fixed.UserConfigurable = NewBool(false);
  app.Property = {unset, configurable, fixed};
  app.IpAssignment.IpProtocol = "IPv4";
  app.IpAssignment.SupportedIpProtocol = {"IPv4", "IPv6"};
  app.Eula = {"terms"};
  app.OvfSection = {PelboOvfSectionInfo{{}, 7, "ns", "t", NewBool(true), "<x/>"}};
  app.OvfEnvironmentTransport = {"iso"};
  // False is the telling value here, because the spec must hold it as a present false and not
  // leave it out.
  app.InstallBootRequired = false;
  app.InstallBootStopDelay = 30;

  VirtualMachineConfigInfo info;
  info.PelboConfig = app;
  const VirtualMachineConfigSpec spec = ToConfigSpec(info);
  // As yields null when the slot holds another type, so the assertion below checks the type as
  // well as the presence.
  const VmConfigSpec* got = spec.PelboConfig.As<VmConfigSpec>();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->Product.size(), 1u);
  EXPECT_EQ(got->Product[0].ArrayUpdateSpec.Operation.value, ArrayUpdateOperationAdd);
  EXPECT_TRUE(got->Product[0].ArrayUpdateSpec.RemoveKey.IsNil());
  EXPECT_EQ(*got->Product[0].Info, app.Product[0]);
  ASSERT_EQ(got->Property.size(), 3u);
  // Expected flags for the unset, true and false properties in that order; the first shows the
  // default being filled in.
  const bool configurableWant[] = {false, true, false};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got->Property[i].ArrayUpdateSpec.Operation.value, ArrayUpdateOperationAdd) << i;
    // Both levels are checked before the flag is dereferenced: the entry must have a record and
    // the record must have a flag.
    ASSERT_TRUE(got->Property[i].Info && got->Property[i].Info->UserConfigurable) << i;
    EXPECT_EQ(*got->Property[i].Info->UserConfigurable, configurableWant[i]) << i;
    EXPECT_EQ(got->Property[i].Info->Key, app.Property[i].Key) << i;
  }
  EXPECT_FALSE(app.Property[0].UserConfigurable) << "the info is not changed";
  ASSERT_TRUE(got->IpAssignment);
  EXPECT_EQ(*got->IpAssignment, app.IpAssignment);
  EXPECT_EQ(got->Eula, app.Eula);
  ASSERT_EQ(got->OvfSection.size(), 1u);
  EXPECT_EQ(*got->OvfSection[0].Info, app.OvfSection[0]);
  EXPECT_EQ(got->OvfEnvironmentTransport, app.OvfEnvironmentTransport);
  ASSERT_TRUE(got->InstallBootRequired) << "present also when false";
  EXPECT_FALSE(*got->InstallBootRequired);
  EXPECT_EQ(got->InstallBootStopDelay, 30);

  // Only a record of exactly that type is carried; an empty one gives empty lists.
  PelboConfigInfo derived;
  // The outer record embeds a fully filled VmConfigInfo, so a match on the embedded part would
  // carry it over. The nil result below shows that the match is on the outer type.
  derived.VmConfigInfo = app;
  info.PelboConfig = derived;
  EXPECT_TRUE(ToConfigSpec(info).PelboConfig.IsNil());
  info.PelboConfig.reset();
  EXPECT_TRUE(ToConfigSpec(info).PelboConfig.IsNil());
  // Present but empty, in contrast to the reset slot just above, which gives nil.
  info.PelboConfig = VmConfigInfo{};
  const VirtualMachineConfigSpec fromEmpty = ToConfigSpec(info);
  const VmConfigSpec* empty = fromEmpty.PelboConfig.As<VmConfigSpec>();
  ASSERT_NE(empty, nullptr);
  // Two members are present although the source is empty: the IP assignment as an empty record and
  // InstallBootRequired as false. The delay stays 0.
  EXPECT_EQ(*empty,
            (VmConfigSpec{{}, {}, {}, PelboIPAssignmentInfo{}, {}, {}, {}, NewBool(false), 0}));
}

// Where each member of the spec comes from, in the spec's order: "same" (the info's member of
// that name), "left empty", a member of the info's hardware, "optional:" an info's record that
// the spec holds as an optional one (present once a member is set), or "built:" a value made
// from the info's and checked on its own.
struct SpecMember {
  // The member has to match the field's name in the type description exactly. A source that names
  // a place in the info may be a path with dots, read from the outer record inwards.
  std::string_view member, source;
};
// Entry i stands for field i + 1 of the spec, because field 0 is its embedded base. A new spec
// member therefore needs its entry at the same position, and a wrong count or name ends the last
// test early.
constexpr SpecMember kSpecMembers[] = {
    {"ChangeVersion", "same"},
    {"Name", "same"},
    {"Version", "same"},
    {"CreateDate", "same"},
    {"Uuid", "same"},
    {"InstanceUuid", "same"},
    {"NpivNodeWorldWideName", "same"},
    {"NpivPortWorldWideName", "same"},
    {"NpivWorldWideNameType", "same"},
    {"NpivDesiredNodeWwns", "same"},
    {"NpivDesiredPortWwns", "same"},
    {"NpivTemporaryDisabled", "same"},
    {"NpivOnNonRdmDisks", "same"},
    {"NpivWorldWideNameOp", "left empty"},
    {"LocationId", "same"},
    {"GuestId", "same"},
    {"AlternateGuestName", "same"},
    {"Annotation", "same"},
    {"Files", "optional: Files"},
    {"Tools", "same"},
    {"Flags", "optional: Flags"},
    {"ConsolePreferences", "same"},
    {"PowerOpInfo", "optional: DefaultPowerOps"},
    {"RebootPowerOff", "same"},
    {"NumCPUs", "Hardware.NumCPU"},
    {"VcpuConfig", "same"},
    {"NumCoresPerSocket", "Hardware.NumCoresPerSocket"},
    {"MemoryMB", "Hardware.MemoryMB"},
    {"MemoryHotAddEnabled", "same"},
    {"CpuHotAddEnabled", "same"},
    {"CpuHotRemoveEnabled", "same"},
    {"VirtualICH7MPresent", "Hardware.VirtualICH7MPresent"},
    {"VirtualSMCPresent", "Hardware.VirtualSMCPresent"},
    {"DeviceChange", "built: devices"},
    {"CpuAllocation", "same"},
    {"MemoryAllocation", "same"},
    {"LatencySensitivity", "same"},
    {"CpuAffinity", "same"},
    {"MemoryAffinity", "same"},
    {"NetworkShaper", "same"},
    {"CpuFeatureMask", "built: feature mask"},
    {"ExtraConfig", "same"},
    {"SwapPlacement", "same"},
    {"BootOptions", "same"},
    {"PelboConfig", "built: packaged application"},
    {"FtInfo", "same"},
    {"RepConfig", "same"},
    {"PelboConfigRemoved", "left empty"},
    {"VAssertsEnabled", "same"},
    {"ChangeTrackingEnabled", "same"},
    {"Firmware", "same"},
    {"MaxMksConnections", "same"},
    {"GuestAutoLockEnabled", "same"},
    {"ManagedBy", "same"},
    {"MemoryReservationLockedToMax", "same"},
    {"NestedHVEnabled", "same"},
    {"VPMCEnabled", "same"},
    {"ScheduledHardwareUpgradeInfo", "same"},
    {"VmProfile", "left empty"},
    {"MessageBusTunnelEnabled", "same"},
    {"Crypto", "left empty"},
    {"MigrateEncryption", "same"},
    {"SgxInfo", "same"},
    {"FtEncryptionMode", "same"},
    {"GuestMonitoringModeInfo", "same"},
    {"SevEnabled", "same"},
    {"VirtualNuma", "built: NUMA info"},
    {"MotherboardLayout", "Hardware.MotherboardLayout"},
    {"PmemFailoverEnabled", "same"},
    {"DravoStatsCollectionEnabled", "same"},
    {"VmOpNotificationToAppEnabled", "same"},
    {"VmOpNotificationTimeout", "same"},
    {"DeviceSwap", "same"},
    {"SimultaneousThreads", "Hardware.SimultaneousThreads"},
    {"Pmem", "same"},
    {"DeviceGroups", "same"},
    {"FixedPassthruHotPlugEnabled", "same"},
    {"MetroFtEnabled", "same"},
    {"MetroFtHostGroup", "same"},
    {"TdxEnabled", "left empty"},
    {"SevSnpEnabled", "left empty"},
    {"TagSpecs", "left empty"},
    {"VmPlacementPolicies", "left empty"},
};

// The info's members no spec member receives.
constexpr std::string_view kNotCarried[] = {
    "Modified",
    "GuestFullName",
    "Template",
    "DatastoreUrl",
    "HotPlugMemoryLimit",
    "HotPlugMemoryIncrementSize",
    "InitialOverhead",
    "ForkConfigInfo",
    "PyrellaCacheReservation",
    "DravoConfigChecksum",
    "VmStorageObjectId",
    "SwapStorageObjectId",
    "KeyId",
    "GuestIntegrityInfo",
    "ContentLibItemInfo",
    "DravoRuntimeConfig",
    "TdxEnabled",
    "SevSnpEnabled",
};

// Follows a path one name at a time: for "Hardware.MemoryMB" it finds Hardware, goes on in that
// field's type and returns the MemoryMB found there. A name that is not found is recorded as a
// failure and the walk goes on, since a fatal assertion cannot be used in a function that returns
// a value.
rt::Field MemberOf(rt::Type t, std::string_view path) {
  rt::Field f{};
  for (;;) {
    const auto dot = path.find('.');
    // Without a dot the position is npos, and substr then takes the whole rest of the path as the
    // last name.
    EXPECT_TRUE(t.FieldByName(path.substr(0, dot), &f)) << path;
    if (dot == std::string_view::npos) return f;
    t = f.type();
    path.remove_prefix(dot + 1);
  }
}

// Adds up field offsets along the path, so "Hardware.MemoryMB" gives the record's address plus the
// offset of Hardware plus that of MemoryMB within it. Each record on the way must lie in place,
// not behind a pointer. Lookups are not checked here; the caller runs MemberOf on the same path
// first, which reports a wrong name.
const void* At(const void* record, rt::Type t, std::string_view path) {
  const char* p = static_cast<const char*>(record);
  for (;;) {
    const auto dot = path.find('.');
    rt::Field f{};
    t.FieldByName(path.substr(0, dot), &f);
    p += f.offset;
    if (dot == std::string_view::npos) return p;
    t = f.type();
    path.remove_prefix(dot + 1);
  }
}

// Reads the value at its own width and widens it, so a 32-bit 4096 and a 64-bit 4096 compare
// equal. The type must describe what v really points to. A kind other than these three fails the
// test and gives 0.
std::int64_t IntAt(rt::Type t, const void* v) {
  switch (t.kind()) {
    case rt::Kind::kInt16:
      return *static_cast<const std::int16_t*>(v);
    case rt::Kind::kInt32:
      return *static_cast<const std::int32_t*>(v);
    case rt::Kind::kInt64:
      return *static_cast<const std::int64_t*>(v);
    default:
      ADD_FAILURE() << t.String() << " is no integer";
      return 0;
  }
}

// Every member of a filled info, checked member by member against the table, and the spec's
// JSON form against the reviewed one.
TEST(ToConfigSpecTest, EveryMemberOfAFilledInfo) {
  VirtualMachineConfigInfo info;
  // The checks below rely on these settings: lists of one entry match the size assertions, and
  // slots holding their own type put exactly a VmConfigInfo into PelboConfig, without which the
  // conversion would skip it.
  typestest::Filler({.max_depth = 3, .list_length = 1, .slots_hold_their_own_type = true})
      .Fill(rt::TypeOf<VirtualMachineConfigInfo>(), &info);
  // Points into info, so it stays usable only while info keeps its slot; the conversion below
  // works on a copy.
  const VmConfigInfo* app = info.PelboConfig.As<VmConfigInfo>();
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(info.Hardware.Device.size(), 1u);
  ASSERT_EQ(info.CpuFeatureMask.size(), 1u);
  ASSERT_TRUE(info.NumaInfo);
  // Taken before the conversion so that a change to the caller's info would show in the comparison
  // after it.
  const VirtualMachineConfigInfo before = info;
  const VirtualMachineConfigSpec spec = ToConfigSpec(info);
  EXPECT_EQ(info, before);

  const rt::Type st = rt::TypeOf<VirtualMachineConfigSpec>(),
                 it = rt::TypeOf<VirtualMachineConfigInfo>();
  // The extra one is the embedded base at index 0, which has no entry in the table.
  ASSERT_EQ(st.NumField(), 1 + std::size(kSpecMembers));
  EXPECT_TRUE(st.FieldAt(0).embedded);
  // Starts with the members that the "built:" entries read, because the loop skips those entries
  // before it records a source.
  std::set<std::string_view> used = {"Hardware", "CpuFeatureMask", "NumaInfo", "PelboConfig"};
  for (std::size_t i = 0; i < std::size(kSpecMembers); ++i) {
    const auto [member, source] = kSpecMembers[i];
    const rt::Field f = st.FieldAt(i + 1);
    // Fatal, because one shifted entry would make the later ones compare unrelated members.
    ASSERT_EQ(f.name, member) << i;
    const void* got = reinterpret_cast<const char*>(&spec) + f.offset;
    const rt::Type ft = f.type();
    if (source == "left empty") {
      // A zero value of the field's own type serves as the expected content. It comes from the
      // runtime's allocator and has to go back through Delete with the same type.
      void* zero = rt::New(ft);
      EXPECT_TRUE(rt::Equal(ft, got, zero)) << member;
      rt::Delete(ft, zero);
      continue;
    }
    if (source.starts_with("built: ")) continue;  // checked below
    std::string_view path = source == "same" ? member : source;
    const bool behindOptional = path.starts_with("optional: ");
    if (behindOptional) path.remove_prefix(std::string_view("optional: ").size());
    // Only the first name of a path is a member of the info itself, so "Hardware.NumCPU" counts as
    // a use of "Hardware".
    used.insert(path.substr(0, path.find('.')));
    const rt::Type from = MemberOf(it, path).type();
    const void* want = At(&info, it, path);
    void* zero = rt::New(from);
    // Guards against an empty comparison: if the source were zero, a spec member that was never
    // assigned would equal it and pass.
    EXPECT_FALSE(rt::Equal(from, want, zero))
        << member << ": the info's " << path << " was not filled";
    rt::Delete(from, zero);
    if (behindOptional) {
      // Such a member is stored as a pointer to the record, so its type must be exactly that
      // before its bytes are read as a pointer.
      ASSERT_EQ(ft, rt::PointerTo(from)) << member;
      // Replaces the address of the pointer by the record it points to, which can then be compared
      // with the info's record in place.
      got = static_cast<const rt::PtrData*>(got)->p;
      ASSERT_NE(got, nullptr) << member;
      EXPECT_TRUE(rt::Equal(from, got, want)) << member;
    } else if (ft == from) {
      EXPECT_TRUE(rt::Equal(ft, got, want)) << member;
    } else {
      // The types differ here, as for MemoryMB, which is 32 bits in the info and 64 in the spec,
      // so the values are compared after widening.
      EXPECT_EQ(IntAt(ft, got), IntAt(from, want)) << member;
    }
  }

  // One "add"/"create" change per device.
  ASSERT_EQ(spec.DeviceChange.size(), 1u);
  const VirtualDeviceConfigSpec& change = *spec.DeviceChange[0].Get();
  EXPECT_EQ(change.Operation.value, VirtualDeviceConfigSpecOperationAdd);
  EXPECT_EQ(change.FileOperation.value, VirtualDeviceConfigSpecFileOperationCreate);
  EXPECT_TRUE(rt::DeepEqual(change.Device, info.Hardware.Device[0]));
  EXPECT_TRUE(change.Profile.IsNil() && !change.Backing && change.FilterSpec.IsNil() &&
              change.ChangeMode.empty());
  // The feature mask as "add" entries of new records.
  ASSERT_EQ(spec.CpuFeatureMask.size(), 1u);
  EXPECT_EQ(spec.CpuFeatureMask[0].ArrayUpdateSpec.Operation.value, ArrayUpdateOperationAdd);
  EXPECT_TRUE(spec.CpuFeatureMask[0].ArrayUpdateSpec.RemoveKey.IsNil());
  ASSERT_TRUE(spec.CpuFeatureMask[0].Info);
  EXPECT_EQ(*spec.CpuFeatureMask[0].Info, info.CpuFeatureMask[0]);
  // Virtual NUMA from the NUMA info.
  ASSERT_TRUE(spec.VirtualNuma);
  EXPECT_EQ(spec.VirtualNuma->CoresPerNumaNode, info.NumaInfo->CoresPerNumaNode);
  EXPECT_EQ(spec.VirtualNuma->ExposeVnumaOnCpuHotadd, info.NumaInfo->VnumaOnCpuHotaddExposed);
  // The packaged application's configuration.
  const VmConfigSpec* appSpec = spec.PelboConfig.As<VmConfigSpec>();
  ASSERT_NE(appSpec, nullptr);
  ASSERT_EQ(appSpec->Product.size(), 1u);
  EXPECT_EQ(*appSpec->Product[0].Info, app->Product[0]);
  ASSERT_EQ(appSpec->Property.size(), 1u);
  // A copy that repeats the conversion's default, an absent flag read as false, so that the whole
  // record can be compared whatever the filler put there.
  PelboPropertyInfo property = app->Property[0];
  if (!property.UserConfigurable) property.UserConfigurable = NewBool(false);
  EXPECT_EQ(*appSpec->Property[0].Info, property);
  ASSERT_EQ(appSpec->OvfSection.size(), 1u);
  EXPECT_EQ(*appSpec->OvfSection[0].Info, app->OvfSection[0]);
  EXPECT_EQ(*appSpec->IpAssignment, app->IpAssignment);
  EXPECT_EQ(appSpec->Eula, app->Eula);
  EXPECT_EQ(appSpec->OvfEnvironmentTransport, app->OvfEnvironmentTransport);
  EXPECT_EQ(appSpec->InstallBootRequired, NewBool(app->InstallBootRequired));
  EXPECT_EQ(appSpec->InstallBootStopDelay, app->InstallBootStopDelay);

  // Every member of the info is read by the spec or named as not carried, not both.
  const std::set<std::string_view> notCarried(std::begin(kNotCarried), std::end(kNotCarried));
  for (std::size_t i = 0; i < it.NumField(); ++i) {
    const rt::Field f = it.FieldAt(i);
    // The embedded base is no member with a source of its own, so neither set names it.
    if (f.embedded) continue;
    // A set counts a name as 0 or 1, so unequal counts mean exactly one set has it. Name gives 1
    // and 0 and passes; a member in neither gives 0 and 0, one in both gives 1 and 1, and both
    // fail.
    EXPECT_NE(used.count(f.name), notCarried.count(f.name)) << f.name;
  }

  std::string text;
  json::StringWriter w(text);
  // The encoder writes through w into text, so both must outlive the Encode call.
  json::Encoder e = NewJSONEncoder(w);
  e.SetIndent("", "  ");
  ASSERT_TRUE(e.Encode(spec));
  const std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/config_spec.golden.json";
  // The comparison reports a difference as text, and any such text fails the test. This catches
  // changes in the encoded form, such as a renamed or reordered member, that the checks on the
  // records cannot see.
  EXPECT_EQ(::pkg::api::apitest::CompareGolden(path, text), "")
      << "rerun with OZV_UPDATE_GOLDEN=1 after review";
}

}  // namespace
}  // namespace stratolink::oxla25::types

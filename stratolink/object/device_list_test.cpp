/*
 * Tests the device list through small records built in memory, mostly as tables of input and
 * expected result with one loop that checks the rows. The helpers at the top make devices,
 * controllers and backings, and Keys or KeyOr turns a result into plain values that compare and
 * print well. Refs share their records, so several tests write through one ref and read through
 * another to show that a list, a selection and a typed view reach the same device. The rules for
 * device names, free keys and boot order selection are also checked against a second, simpler
 * computation written in the test.
 */
#include "stratolink/object/device_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtype/names.h"
#include "stratolink/object/errors.h"
#include "stratolink/oxla25/types/records/MacAddress.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualAHCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualBusLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdrom.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdromAtapiBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdromIsoBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConnectInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceDeviceBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceFileBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceURIBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskSparseVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000e.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCard.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardDistributedVirtualPortBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardOpaqueNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppy.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppyDeviceBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppyImageBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualIDEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic2.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic3.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic3Vrdma.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicSASController.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableCdromDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableDiskDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableEthernetDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineVideoCard.gen.h"
#include "stratolink/oxla25/types/records/VirtualNVMEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIPassthroughAllowedDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIPassthroughDynamicBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIPassthroughVmiopBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCNet32.gen.h"
#include "stratolink/oxla25/types/records/VirtualPrecisionClock.gen.h"
#include "stratolink/oxla25/types/records/VirtualSATAController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSIOController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPort.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPortFileBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPortURIBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualSriovEthernetCard.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {
namespace {

namespace ox = ::stratolink::oxla25::types;
namespace rt = ::platform::rtype;
namespace errors = ::platform::errors;

// ---- Fixtures: device records with the fields the list reads.

template <class R>
Ref<R> Dev(std::int32_t key, std::int32_t controller_key = 0,
           std::optional<std::int32_t> unit = std::nullopt) {
  // rt::Get reaches the device part however deeply R embeds it, so one helper serves disks, cards
  // and controllers alike. An omitted unit stays unset, which is not the same as 0: Name reads it
  // as 0, but AssignController does not count such a device as occupying a unit.
  R r;
  auto& d = rt::Get<ox::VirtualDevice>(r);
  d.Key = key;
  d.ControllerKey = controller_key;
  if (unit) d.UnitNumber = *unit;
  return Ref<R>::New(std::move(r));
}

// The device keys go into the controller's own list and need not belong to devices of the tested
// list. Tests use them to make a controller look partly or completely full.
template <class R>
Ref<R> Ctl(std::int32_t key, std::int32_t bus, std::vector<std::int32_t> device_keys = {}) {
  Ref<R> c = Dev<R>(key);
  auto& v = rt::Get<ox::VirtualController>(*c.get());
  v.BusNumber = bus;
  for (std::int32_t k : device_keys) v.Device.push_back(k);
  return c;
}

// Puts a typed backing record into the slot form that devices and SelectByBackingInfo take, so
// that backings of different kinds can stand in one table.
template <class B>
BackingSlot Backing(B b) {
  return BackingSlot(std::move(b));
}

// Changes the record behind the ref in place and hands the same ref back, so the call can wrap Dev
// inside a list initializer.
template <class R>
Ref<R> WithBacking(Ref<R> d, BackingSlot b) {
  rt::Get<ox::VirtualDevice>(*d.get()).Backing = std::move(b);
  return d;
}

// Keeps list order and duplicates, so comparing the result checks the order of a selection as well
// as its members.
std::vector<std::int32_t> Keys(const VirtualDeviceList& l) {
  std::vector<std::int32_t> out;
  for (const DeviceRef& d : l) out.push_back(d->Key);
  return out;
}

ox::VirtualDiskFlatVer2BackingInfo Flat(std::string file,
                                        std::optional<std::string> parent = std::nullopt) {
  // The optional parent is one level deep and carries a file name only, which is the one field of
  // a parent that the backing comparison reads.
  ox::VirtualDiskFlatVer2BackingInfo b;
  b.VirtualDeviceFileBackingInfo.FileName = std::move(file);
  b.DiskMode = "persistent";
  if (parent) {
    ox::VirtualDiskFlatVer2BackingInfo p;
    p.VirtualDeviceFileBackingInfo.FileName = *parent;
    b.Parent = std::move(p);
  }
  return b;
}

ox::VirtualDeviceConfigSpecOperation Op(std::string_view v) { return {std::string(v)}; }

// ---- Names.

TEST(DeviceNamesTest, TypeAndNameOfEveryKindOfDevice) {
  // An unset unit counts as 0, so the card 4004 is "ethernet--7" and the disk 2001 has the same
  // name as the disk 2000. Units 36 and 45 are the two ends of the sriov range, with 35 and 46
  // just outside it giving 28 and 39. INT32_MIN less 7 is -2147483655, which needs more than 32
  // bits, so that row fails if the subtraction is done in the unit's own type. The disk takes its
  // controller key and unit, while the cdrom takes its own key and ignores its unit.
  const struct {
    DeviceRef device;
    const char* type;
    const char* name;
  } cases[] = {
      {Dev<ox::VirtualDisk>(2000, 1000, 0), "disk", "disk-1000-0"},
      {Dev<ox::VirtualDisk>(2001, 1000), "disk", "disk-1000-0"},
      {Dev<ox::VirtualKovnic3>(4000, 100, 7), "ethernet", "ethernet-0"},
      {Dev<ox::VirtualE1000>(4001, 100, 9), "ethernet", "ethernet-2"},
      {Dev<ox::VirtualSriovEthernetCard>(4002, 100, 45), "ethernet", "ethernet-sriov-0"},
      {Dev<ox::VirtualSriovEthernetCard>(4003, 100, 36), "ethernet", "ethernet-sriov-9"},
      {Dev<ox::VirtualE1000e>(4004, 100), "ethernet", "ethernet--7"},
      {Dev<ox::VirtualPCNet32>(4005, 100, 46), "ethernet", "ethernet-39"},
      {Dev<ox::VirtualKovnic3Vrdma>(4006, 100, 35), "ethernet", "ethernet-28"},
      {Dev<ox::VirtualE1000>(4007, 100, INT32_MIN), "ethernet", "ethernet--2147483655"},
      {Dev<ox::VirtualCdrom>(3000, 200, 1), "cdrom", "cdrom-3000"},
      {Dev<ox::ParaVirtualSCSIController>(1000), "pvscsi", "pvscsi-1000"},
      {Dev<ox::VirtualLsiLogicSASController>(1001), "lsilogic-sas", "lsilogic-sas-1001"},
      {Dev<ox::VirtualLsiLogicController>(1002), "lsilogic", "lsilogic-1002"},
      {Dev<ox::VirtualBusLogicController>(1003), "buslogic", "buslogic-1003"},
      {Dev<ox::VirtualIDEController>(200), "ide", "ide-200"},
      {Dev<ox::VirtualNVMEController>(-201), "nvme", "nvme--201"},
      {Dev<ox::VirtualAHCIController>(15000), "ahci", "ahci-15000"},
      {Dev<ox::VirtualPrecisionClock>(19000), "clock", "clock-19000"},
      {Dev<ox::VirtualMachineVideoCard>(500), "video", "video-500"},
      {Dev<ox::VirtualSerialPort>(9000, 400, 0), "serialport", "serialport-9000"},
      {Dev<ox::VirtualFloppy>(8000, 400, 0), "floppy", "floppy-8000"},
  };
  // The record type name is printed with a failure because the rows have no label of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualDeviceList::Type(c.device), c.type) << VirtualDeviceList::TypeName(c.device);
    EXPECT_EQ(VirtualDeviceList::Name(c.device), c.name) << VirtualDeviceList::TypeName(c.device);
  }
  // Index 3 is the row of the card at unit 9, so rows added to the table belong after it, or the
  // index has to move too.
  EXPECT_EQ(VirtualDeviceList::TypeName(cases[3].device), "VirtualE1000");
  // Nothing has no record type; its label is the one of an unknown type.
  EXPECT_EQ(VirtualDeviceList::TypeName(DeviceRef()), "");
  // Type and Name part ways for an absent device: Type falls through to the label for an unknown
  // type name, while Name returns early with no text at all.
  EXPECT_EQ(VirtualDeviceList::Type(DeviceRef()), "device");
  EXPECT_EQ(VirtualDeviceList::Name(DeviceRef()), "");
}

TEST(DeviceNamesTest, DeviceNameDropsPrefixesAndTheShortestEnding) {
  // Prefixes are dropped only at the front, so "ParaVirtualSCSIController" keeps its
  // "ParaVirtual". "VirtualDevice" gives "device" from its stem, because the ending may not use up
  // the last remaining word. For "Virtual" the optional prefix has to give way, since the stem
  // needs a character, and the whole word becomes the stem. "Virtual." ends in a character no stem
  // can contain, so nothing matches and the fallback "device" is returned.
  const std::pair<const char*, const char*> cases[] = {
      {"VirtualE1000", "e1000"},
      {"VirtualSriovEthernetCard", "sriov"},
      {"VirtualMachineVideoCard", "video"},
      {"VirtualLsiLogicController", "lsilogic"},
      {"ParaVirtualSCSIController", "paravirtualscsi"},
      {"VirtualKovnic3Vrdma", "kovnic3vrdma"},
      {"VirtualSerialPort", "serialport"},
      {"VirtualEthernetCard", "ethernet"},
      {"VirtualDevice", "device"},
      {"Virtual", "virtual"},
      {"", "device"},
      // The match need not start at the beginning: the last word does.
      {"Virtual-Card", "card"},
      {"Virtual.", "device"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DeviceName(in), want) << in;
}

// The rule in words, written apart from the pattern: a leading "Virtual", then a leading
// "Machine", dropped; the shortest stem of at least one character followed by exactly one of the
// endings or by nothing; lower case.
std::string DeviceNameByHand(std::string_view name) {
  std::string_view rest = name;
  if (rest.starts_with("Virtual")) rest.remove_prefix(7);
  if (rest.starts_with("Machine")) rest.remove_prefix(7);
  // Growing the stem from one character finds the shortest one first. For "SriovEthernetCard" the
  // tail "EthernetCard" fits at n = 5, before "Card" would fit at n = 13.
  for (std::size_t n = 1; n <= rest.size(); ++n) {
    const std::string_view tail = rest.substr(n);
    if (tail.empty() || tail == "Card" || tail == "EthernetCard" || tail == "Device" ||
        tail == "Controller") {
      std::string stem(rest.substr(0, n));
      // std::tolower is undefined for negative values other than EOF, and a plain char can be
      // negative, hence the step through unsigned char.
      for (char& ch : stem) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return stem;
    }
  }
  // Reached only when the prefixes used up the whole name. With at least one character left, the
  // last round has an empty tail and returns.
  return "device";
}

TEST(DeviceNamesTest, DeviceNameAgreesWithTheRuleForEveryDeviceRecordOfTheSchema) {
  const rt::Type device = ox::VirtualDevice::rtype_();
  // Counts the names that pass the filter below. Without it the test would also succeed if the
  // table or the filter let nothing through.
  std::size_t checked = 0;
  for (std::size_t i = 0; i < ox::kNameTables.nnames; ++i) {
    rt::Type t;
    const std::string_view name = rt::NameAt(ox::kNameTables, i, &t);
    // Keeps struct types listed under their own name that embed the device record or are that
    // record. Other entries of the name table are skipped because the naming rule is checked for
    // device records here.
    if (t.kind() != rt::Kind::kStruct || t.Name() != name || !t.Contains(device)) continue;
    EXPECT_EQ(DeviceName(name), DeviceNameByHand(name)) << name;
    ++checked;
  }
  // The device records of the API, from the plain device to every controller and card.
  EXPECT_GT(checked, 40u);
}

// ---- Selection and look-up.

class DeviceSelectionTest : public ::testing::Test {
 protected:
  // The fixture object is built anew for each test, so a test may change the shared records
  // without affecting the next one. The order is deliberately not by key, which makes results in
  // list order distinguishable from sorted ones. The cards name a controller 100 that is not in
  // the list: selection and naming read the key and do not look the controller up.
  VirtualDeviceList list{
      Ctl<ox::VirtualIDEController>(200, 0),
      Ctl<ox::VirtualSATAController>(15000, 0),
      Ctl<ox::VirtualAHCIController>(15001, 1),
      Ctl<ox::VirtualLsiLogicController>(1000, 0),
      Ctl<ox::ParaVirtualSCSIController>(1001, 1),
      WithBacking(Dev<ox::VirtualDisk>(2000, 1000, 0), Backing(Flat("[ds1] vm/a.vmdk"))),
      WithBacking(Dev<ox::VirtualDisk>(2001, 1000, 1), Backing(Flat("[ds1] vm/b.vmdk"))),
      Dev<ox::VirtualE1000>(4000, 100, 7),
      Dev<ox::VirtualKovnic>(4001, 100, 8),
      Dev<ox::VirtualKovnic2>(4002, 100, 9),
      Dev<ox::VirtualKovnic3>(4003, 100, 10),
      Dev<ox::VirtualKovnic3Vrdma>(4004, 100, 11),
      Dev<ox::VirtualCdrom>(3000, 200, 0),
  };
};

TEST_F(DeviceSelectionTest, SelectByTypeTakesTheTypeAndEveryRecordEmbeddingIt) {
  // Embedding counts in one direction. VirtualSATAController selects 15000 and the AHCI controller
  // 15001 that embeds it, but VirtualAHCIController selects 15001 alone. In the same way
  // VirtualKovnic takes four cards and VirtualKovnic3 takes 4003 and 4004. The expected keys for
  // VirtualController run 200, 15000, 15001, 1000, 1001, which is list order.
  const struct {
    rt::Type type;
    std::vector<std::int32_t> keys;
  } cases[] = {
      {rt::Type(), {}},
      {ox::VirtualFloppy::rtype_(), {}},
      {ox::VirtualSATAController::rtype_(), {15000, 15001}},
      {ox::VirtualAHCIController::rtype_(), {15001}},
      {ox::VirtualKovnic::rtype_(), {4001, 4002, 4003, 4004}},
      {ox::VirtualKovnic3::rtype_(), {4003, 4004}},
      {ox::VirtualEthernetCard::rtype_(), {4000, 4001, 4002, 4003, 4004}},
      {ox::VirtualSCSIController::rtype_(), {1000, 1001}},
      {ox::VirtualController::rtype_(), {200, 15000, 15001, 1000, 1001}},
      {ox::VirtualDevice::rtype_(), Keys(list)},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(list.SelectByType(c.type)), c.keys) << c.type.Name();
  // The test for odd keys relies on the fixture's keys being positive: in C++ the remainder of a
  // negative odd number is -1, not 1.
  EXPECT_EQ(Keys(list.Select([](const DeviceRef& d) { return d->Key % 2 == 1; })),
            (std::vector<std::int32_t>{15001, 1001, 2001, 4001, 4003}));
}

TEST_F(DeviceSelectionTest, SelectionsShareTheRecordsOfTheirList) {
  // The selection holds refs to the list's records, and the rest of the test writes on one side
  // and reads on the other.
  const VirtualDeviceList disks = list.SelectByType(ox::VirtualDisk::rtype_());
  ASSERT_EQ(disks.size(), 2u);
  // The unit is part of a disk's name, so the write through the selection renames the disk from
  // "disk-1000-1" to "disk-1000-5" in the list as well. Names are worked out at look-up time and
  // are not stored.
  disks[1]->UnitNumber = 5;
  EXPECT_EQ(list.Find("disk-1000-5"), disks[1]);
  EXPECT_EQ(*list.FindByKey(2001)->UnitNumber, 5);
  // A device change through the list shows in the selection too.
  list.AssignController(list.FindByKey(2000), list.FindByKey(1001).To<ox::VirtualController>());
  EXPECT_EQ(disks[0]->ControllerKey, 1001);
  // The controller is looked up afresh, so the added device key is shown to be in the listed
  // record and not in a copy made by the conversion to VirtualController.
  EXPECT_EQ(list.FindByKey(1001).To<ox::VirtualController>()->Device.size(), 1u);
}

TEST_F(DeviceSelectionTest, FindAndFindByKeyGiveTheFirstMatch) {
  EXPECT_EQ(list.Find("disk-1000-1")->Key, 2001);
  EXPECT_EQ(list.Find("pvscsi-1001")->Key, 1001);
  EXPECT_EQ(list.Find("ethernet-0")->Key, 4000);
  // Names are compared exactly, with no folding of case and no trimming of spaces.
  EXPECT_FALSE(list.Find("Disk-1000-1"));
  EXPECT_FALSE(list.Find("disk-1000-1 "));
  // 7 is the unit of the card 4000, not a key in the list, so a look-up that mixed up the two
  // numbers would find something here.
  EXPECT_FALSE(list.FindByKey(7));
  // Two disks on one unit share a name; the first one is found.
  list.FindByKey(2001)->UnitNumber = 0;
  EXPECT_EQ(list.Find("disk-1000-0")->Key, 2000);
  // The second drive repeats key 3000 on another controller. Append accepts it, as keys are not
  // checked for duplicates, and the look-up still stops at the first one, on controller 200.
  list.Append(Dev<ox::VirtualCdrom>(3000, 201, 1));
  EXPECT_EQ(list.FindByKey(3000)->ControllerKey, 200);
}

TEST(DeviceListTest, AnEmptyListSelectsAndFindsNothing) {
  const VirtualDeviceList empty;
  EXPECT_TRUE(empty.SelectByType(ox::VirtualDevice::rtype_()).empty());
  EXPECT_TRUE(empty.SelectByBackingInfo(ox::VirtualDiskFlatVer2BackingInfo::rtype_()).empty());
  EXPECT_FALSE(empty.Find("disk-1000-0"));
  // Key 0 is what a record without an assigned key carries, so the look-up must report nothing and
  // not a default record.
  EXPECT_FALSE(empty.FindByKey(0));
  EXPECT_EQ(empty.PrimaryMacAddress(), "");
  EXPECT_TRUE(empty.BootOrder({"cdrom", "disk"}).empty());
  // The operation has to be a known one even here: an unknown one aborts on an empty list too, as
  // the death test below shows.
  EXPECT_TRUE(empty.ConfigSpec(Op("add")).empty());
}

TEST(DeviceListTest, ListsNeverHoldNothingAndCopyTheAPIsSlots) {
  rt::List<DeviceSlot> slots;
  // Three slots go in, the middle one nil, and two devices come out in their old order. The absent
  // ref appended afterwards leaves the size at two as well.
  slots.push_back(DeviceSlot(ox::VirtualE1000{}));
  slots.push_back(DeviceSlot());
  ox::VirtualDisk disk;
  disk.VirtualDevice.Key = 2000;
  disk.CapacityInKB = 1024;
  slots.push_back(DeviceSlot(disk));
  VirtualDeviceList list = VirtualDeviceList::FromSlots(slots);
  list.Append(DeviceRef());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(VirtualDeviceList::TypeName(list[0]), "VirtualE1000");
  EXPECT_EQ(list[1].As<ox::VirtualDisk>()->CapacityInKB, 1024);
  // The list's records are its own: the slots stay as they were, and a slot made back holds an
  // equal copy.
  list[1]->Key = 2001;
  EXPECT_EQ(slots[2].Get()->Key, 2000);
  // The comparison is by value: a slot taken from the ref equals a slot newly made from a copy of
  // the same disk record.
  EXPECT_TRUE(rt::DeepEqual(list[1].Slot(), DeviceSlot(*list[1].As<ox::VirtualDisk>())));
  EXPECT_EQ(list[1].Slot().As<ox::VirtualDisk>()->VirtualDevice.Key, 2001);
}

TEST(DeviceListTest, PrimaryMacAddressIsTheCardAtUnitSeven) {
  auto first = Dev<ox::VirtualE1000>(4000, 100, 7);
  first->VirtualEthernetCard.MacAddress = "00:50:56:aa:bb:cc";
  auto second = Dev<ox::VirtualE1000>(4001, 100, 8);
  second->VirtualEthernetCard.MacAddress = "00:50:56:aa:bb:dd";
  // The card at unit 7 is put second in the list, so a method that took the first card would
  // return the other address. Unit 7 gives the name "ethernet-0" and unit 8 gives "ethernet-1", so
  // a list with the second card alone has no primary address.
  EXPECT_EQ((VirtualDeviceList{second, first}.PrimaryMacAddress()), "00:50:56:aa:bb:cc");
  EXPECT_EQ((VirtualDeviceList{second}.PrimaryMacAddress()), "");
}

// ---- Selection by backing.

ox::VirtualEthernetCardDistributedVirtualPortBackingInfo Port(std::string sw, std::string group,
                                                              std::string key,
                                                              std::int32_t cookie) {
  // The port key and the cookie are filled in so that a row can vary them and show that they do
  // not take part in the comparison. The switch and the port group do.
  ox::VirtualEthernetCardDistributedVirtualPortBackingInfo b;
  b.Port.SwitchUuid = std::move(sw);
  b.Port.PortgroupKey = std::move(group);
  b.Port.PortKey = std::move(key);
  b.Port.ConnectionCookie = cookie;
  return b;
}

// Each inner list has to hold three numbers, read by position as vendor, device and sub-vendor
// without a check of its length. The sub-vendor is there to be varied: the comparison does not
// read it.
ox::VirtualPCIPassthroughDynamicBackingInfo Dynamic(
    std::string label, std::vector<std::vector<std::int32_t>> allowed) {
  ox::VirtualPCIPassthroughDynamicBackingInfo b;
  b.CustomLabel = std::move(label);
  for (const auto& a : allowed) {
    ox::VirtualPCIPassthroughAllowedDevice d;
    d.VendorId = a[0];
    d.DeviceId = a[1];
    d.SubVendorId = a[2];
    b.AllowedDevice.push_back(d);
  }
  return b;
}

// Works for backing kinds that embed the device backing part, whether or not SameBacking compares
// that kind by name. The atapi row below depends on this.
template <class B>
B WithName(B b, std::string name) {
  rt::Get<ox::VirtualDeviceDeviceBackingInfo>(b).DeviceName = std::move(name);
  return b;
}

// Sets the file name through the embedded file part, so ISO, floppy image and other file backings
// share one helper.
template <class B>
B WithFile(B b, std::string name) {
  rt::Get<ox::VirtualDeviceFileBackingInfo>(b).FileName = std::move(name);
  return b;
}

// The direction is set as well, so that a row can show two ports with the same URI and opposite
// directions still matching.
ox::VirtualSerialPortURIBackingInfo Uri(std::string uri, std::string direction) {
  ox::VirtualSerialPortURIBackingInfo b;
  b.VirtualDeviceURIBackingInfo.ServiceURI = std::move(uri);
  b.VirtualDeviceURIBackingInfo.Direction = std::move(direction);
  return b;
}

TEST(SelectByBackingInfoTest, EachBackingKindComparesWhatItNames) {
  ox::VirtualPCIPassthroughVmiopBackingInfo vgpu_a, vgpu_b;
  vgpu_a.Vgpu = "grid_a";
  vgpu_b.Vgpu = "grid_b";
  ox::VirtualEthernetCardOpaqueNetworkBackingInfo opaque_a, opaque_b;
  opaque_a.OpaqueNetworkId = "net-a";
  opaque_a.OpaqueNetworkType = "nsx";
  opaque_b.OpaqueNetworkId = "net-b";
  // The rows come in groups by backing kind, usually one that agrees and one that differs in a
  // single compared field. For disks, c1 and c2 on the same parent match, while two disks of the
  // same name on p1 and p2 do not. As soon as one side has no parent, the disks' own names are
  // compared. Equal file names in an ISO and a floppy image backing do not match, because the
  // record types are compared first. Atapi backings with equal names do not match either, as no
  // value comparison exists for them.
  const struct {
    const char* what;
    BackingSlot device;
    BackingSlot wanted;
    bool selected;
  } cases[] = {
      {"port: switch and group agree, key and cookie ignored", Backing(Port("sw", "pg", "1", 5)),
       Backing(Port("sw", "pg", "2", 6)), true},
      {"port: other group", Backing(Port("sw", "pg", "1", 5)), Backing(Port("sw", "pg2", "1", 5)),
       false},
      {"port: other switch", Backing(Port("sw", "pg", "1", 5)), Backing(Port("sw2", "pg", "1", 5)),
       false},
      {"vgpu: same", Backing(vgpu_a), Backing(vgpu_a), true},
      {"vgpu: other", Backing(vgpu_a), Backing(vgpu_b), false},
      {"disk: both with parents, parents agree", Backing(Flat("[ds] c1.vmdk", "[ds] p.vmdk")),
       Backing(Flat("[ds] c2.vmdk", "[ds] p.vmdk")), true},
      {"disk: both with parents, parents differ", Backing(Flat("[ds] c.vmdk", "[ds] p1.vmdk")),
       Backing(Flat("[ds] c.vmdk", "[ds] p2.vmdk")), false},
      {"disk: wanted with parent, device without: own names", Backing(Flat("[ds] c.vmdk")),
       Backing(Flat("[ds] c.vmdk", "[ds] p.vmdk")), true},
      {"disk: device with parent, wanted without: own names",
       Backing(Flat("[ds] c.vmdk", "[ds] p.vmdk")), Backing(Flat("[ds] c.vmdk")), true},
      {"disk: neither with parent, other names", Backing(Flat("[ds] a.vmdk")),
       Backing(Flat("[ds] b.vmdk")), false},
      {"network: same name",
       Backing(WithName(ox::VirtualEthernetCardNetworkBackingInfo{}, "VM Network")),
       Backing(WithName(ox::VirtualEthernetCardNetworkBackingInfo{}, "VM Network")), true},
      {"network: other name",
       Backing(WithName(ox::VirtualEthernetCardNetworkBackingInfo{}, "VM Network")),
       Backing(WithName(ox::VirtualEthernetCardNetworkBackingInfo{}, "vm network")), false},
      {"opaque: same id, type ignored", Backing(opaque_a),
       Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "")), false},
      {"opaque: same id", Backing(opaque_a), Backing([&] {
         // Changes a copy of the backing in the type field alone, so the row isolates a field that
         // SameBacking leaves out of the comparison.
         auto o = opaque_a;
         o.OpaqueNetworkType = "other";
         return o;
       }()),
       true},
      {"opaque: other id", Backing(opaque_a), Backing(opaque_b), false},
      {"dynamic: no label, no devices wanted", Backing(Dynamic("gpu", {{1, 2, 0}})),
       Backing(Dynamic("", {})), true},
      {"dynamic: other label", Backing(Dynamic("gpu", {{1, 2, 0}})), Backing(Dynamic("fpga", {})),
       false},
      {"dynamic: one pair agrees, sub-vendor ignored",
       Backing(Dynamic("gpu", {{9, 9, 0}, {1, 2, 0}})), Backing(Dynamic("gpu", {{1, 2, 7}})), true},
      {"dynamic: vendor agrees, device not", Backing(Dynamic("gpu", {{1, 2, 0}})),
       Backing(Dynamic("", {{1, 3, 0}})), false},
      {"dynamic: devices wanted, none offered", Backing(Dynamic("", {})),
       Backing(Dynamic("", {{1, 2, 0}})), false},
      {"serial uri: same, direction ignored", Backing(Uri("telnet://:80", "server")),
       Backing(Uri("telnet://:80", "client")), true},
      {"serial uri: other", Backing(Uri("telnet://:80", "server")),
       Backing(Uri("telnet://:81", "server")), false},
      {"iso: same file", Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] os.iso")),
       Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] os.iso")), true},
      {"iso: other file", Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] os.iso")),
       Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] os2.iso")), false},
      {"floppy image: same file",
       Backing(WithFile(ox::VirtualFloppyImageBackingInfo{}, "[ds] a.flp")),
       Backing(WithFile(ox::VirtualFloppyImageBackingInfo{}, "[ds] a.flp")), true},
      {"other file kind with the same name",
       Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] a")),
       Backing(WithFile(ox::VirtualFloppyImageBackingInfo{}, "[ds] a")), false},
      {"atapi: not a file, never",
       Backing(WithName(ox::VirtualCdromAtapiBackingInfo{}, "cdrom-200-0")),
       Backing(WithName(ox::VirtualCdromAtapiBackingInfo{}, "cdrom-200-0")), false},
      {"no wanted backing", Backing(Flat("[ds] a.vmdk")), BackingSlot(), false},
  };
  for (const auto& c : cases) {
    // Every backing is hung on a network card, even disk and ISO backings. That works because the
    // selection looks at the backing's record type and not at the kind of device. With a single
    // device in the list, the size of the selection is the yes or no of the row.
    const VirtualDeviceList list{WithBacking(Dev<ox::VirtualE1000>(1), c.device)};
    EXPECT_EQ(list.SelectByBackingInfo(c.wanted).size(), c.selected ? 1u : 0u) << c.what;
  }
}

TEST(SelectByBackingInfoTest, ABareTypeSelectsByTypeAloneAndADeviceWithoutBackingNever) {
  // Device 2 has no backing at all and must stay out of each selection below. Device 3 has a disk
  // backing of another record type than devices 1 and 4.
  const VirtualDeviceList list{
      WithBacking(Dev<ox::VirtualDisk>(1), Backing(Flat("[ds] a.vmdk"))),
      Dev<ox::VirtualDisk>(2),
      WithBacking(Dev<ox::VirtualDisk>(3), Backing(ox::VirtualDiskSparseVer2BackingInfo{})),
      WithBacking(Dev<ox::VirtualDisk>(4), Backing(Flat("[ds] b.vmdk", "[ds] p.vmdk"))),
      WithBacking(Dev<ox::VirtualCdrom>(5),
                  Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] os.iso"))),
      WithBacking(Dev<ox::VirtualCdrom>(6),
                  Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] other.iso"))),
  };
  EXPECT_EQ(Keys(list.SelectByBackingInfo(ox::VirtualDiskFlatVer2BackingInfo::rtype_())),
            (std::vector<std::int32_t>{1, 4}));
  // Unlike SelectByType, this selection does not follow embedding. The flat disk and ISO backings
  // both embed the file backing, yet asking for the file backing type itself selects none of them.
  EXPECT_EQ(Keys(list.SelectByBackingInfo(ox::VirtualDeviceFileBackingInfo::rtype_())),
            std::vector<std::int32_t>{});
  EXPECT_TRUE(list.SelectByBackingInfo(rt::Type()).empty());
  // An empty record is a value: it names the empty file.
  EXPECT_TRUE(list.SelectByBackingInfo(Backing(ox::VirtualDiskFlatVer2BackingInfo{})).empty());
  // A slot that names the type and holds no record is the bare type; a nil slot names nothing.
  BackingSlot bare;
  const rt::Opt<ox::VirtualDiskFlatVer2BackingInfo> none;
  // Gives the slot a type while the optional behind it is empty. Such a slot is not nil, but it
  // has no record to compare, so the call falls back to the overload that takes a type and selects
  // 1 and 4 whatever their files.
  bare.SetValue(rt::TypeOf<rt::Opt<ox::VirtualDiskFlatVer2BackingInfo>>(), &none);
  EXPECT_EQ(Keys(list.SelectByBackingInfo(bare)), (std::vector<std::int32_t>{1, 4}));
  EXPECT_TRUE(list.SelectByBackingInfo(BackingSlot()).empty());
  // With a real record in the slot the file name counts again, so device 6, which has the same
  // backing type and another file, is left out.
  EXPECT_EQ(Keys(list.SelectByBackingInfo(
                Backing(WithFile(ox::VirtualCdromIsoBackingInfo{}, "[ds] os.iso")))),
            std::vector<std::int32_t>{5});
}

// ---- Keys, buses and controllers.

TEST(NewKeyTest, IsBelowEveryKeyAndBelowMinus200) {
  // The key is one below the smaller of -200 and the lowest key held. With -205 in the list that
  // is -206, and with -200 as the lowest it is -201. From -2147483647 one more step down still
  // fits and gives INT32_MIN. Once INT32_MIN itself is held, the search starts at -201 and goes
  // down: with -201, -202 and -204 taken it stops at the gap -203.
  const struct {
    std::vector<std::int32_t> keys;
    std::int32_t want;
  } cases[] = {
      {{}, -201},
      {{-205, 3, -201}, -206},
      {{0, 100, -200, 4000}, -201},
      {{-2147483647}, INT32_MIN},
      // Nothing is below the lowest key of all: the first free key from -201 down.
      {{INT32_MIN}, -201},
      {{INT32_MIN, -201, -202, -204}, -203},
      {{INT32_MIN, -200, -1, 5}, -201},
  };
  for (const auto& c : cases) {
    VirtualDeviceList list;
    for (std::int32_t k : c.keys) list.Append(Dev<ox::VirtualCdrom>(k));
    EXPECT_EQ(list.NewKey(), c.want);
    // NewKey reserves nothing. Two devices keyed from the same unchanged list get the same key, so
    // the first one has to be appended before a key is asked for the second.
    EXPECT_EQ(list.NewKey(), c.want) << "a second call without adding gives the same key";
  }
}

// Whatever keys a list holds, the key of every controller made for it is negative, no device's,
// and below -200; below every key of the list while there is room.
TEST(NewKeyTest, GeneratedListsGetAFreeNegativeKey) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The counter is 64 bits wide because one of the ranges ends at the highest 32-bit value, and a
  // 32-bit counter would overflow when stepping past it.
  const auto range = [](std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> out;
    for (std::int64_t k = from; k <= to; ++k) out.push_back(static_cast<std::int32_t>(k));
    return out;
  };
  // Takes the first list by value and appends the second to that copy, so calls can be nested
  // without changing their arguments. Duplicates are kept on purpose for the list that holds its
  // keys twice.
  const auto with = [](std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The first list is the one case without the lowest key, so its result is known exactly: one
  // below -350 is -351. The others hold the lowest key and force the search from -201 down, past a
  // solid run, past a run with the single hole -777, and past keys that occur twice.
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> lists = {
      {"negative keys", range(-350, -1)},
      {"the lowest key", {kMin}},
      {"the lowest keys", range(kMin, kMin + 999)},
      {"the lowest key and -201 to -1200", with({kMin}, range(-1200, -201))},
      {"the lowest key and -201 to -1200 but -777", with({kMin}, with(range(-1200, -778), range(-776, -201)))},
      {"the lowest key, every key from -201 down twice", with(with({kMin, kMin}, range(-600, -201)), range(-600, -201))},
      {"the highest keys and the lowest", with(range(std::numeric_limits<std::int32_t>::max() - 99, std::numeric_limits<std::int32_t>::max()), {kMin})},
  };
  // Keys spread over the whole range, each list with the lowest one.
  std::mt19937 gen(84);
  // Odd rounds draw from the whole negative range and even rounds from -260 to -195, which crowds
  // the place where the search starts. With the larger counts that short stretch is drawn from
  // hundreds of times, so the search has to walk well past -201.
  for (int n : {10, 1000, 5000}) {
    std::vector<std::int32_t> keys{kMin};
    std::uniform_int_distribution<std::int32_t> any(kMin, -1), near(-260, -195);
    for (int i = 0; i < n; ++i) keys.push_back(i % 2 ? any(gen) : near(gen));
    lists.emplace_back("random, " + std::to_string(n), keys);
  }
  for (const auto& [what, keys] : lists) {
    SCOPED_TRACE(what);
    VirtualDeviceList list;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Mixes plain devices with controllers, so a key search that looked at one of the two groups
      // alone would hand out a key that is taken.
      if (i % 3 == 0)
        list.Append(Dev<ox::VirtualCdrom>(keys[i]));
      else
        list.Append(Ctl<ox::VirtualIDEController>(keys[i], 0));
    }
    // The set gives both quick membership tests and, being sorted, the lowest key as its first
    // element. It also collapses the duplicates.
    const std::set<std::int32_t> held(keys.begin(), keys.end());
    const std::int32_t lowest = *held.begin();
    auto key = list.NewKey();
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_LE(*key, -201);
    EXPECT_FALSE(held.contains(*key)) << *key;
    // The exact value is checked only where the list leaves room below. The condition also keeps
    // the expected value itself from overflowing at the lowest key.
    if (lowest > kMin) {
      EXPECT_EQ(*key, std::min(lowest, -200) - 1);
    }
    // The list is not changed between these calls, so all four controllers get the key that NewKey
    // just gave. The controllers already in the list are IDE ones, which use up no SCSI, NVMe or
    // SATA bus, so CreateSATAController does not run into its error for missing buses here.
    for (const auto& made : {list.CreateSCSIController(""), list.CreateIDEController(), list.CreateNVMEController(),
                             list.CreateSATAController()}) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ((*made)->Key, *key);
    }
  }
}

TEST(BusNumberTest, NewControllersTakeTheLowestFreeBusOfTheirFamily) {
  using L = std::vector<DeviceRef>;
  // Dereferences the result without a check, so it may be used only where a controller is sure to
  // be made. A full SATA family, which gives an error, is tested separately below.
  const auto bus = [](const errors::Result<DeviceRef>& c) {
    return c->To<ox::VirtualController>()->BusNumber;
  };
  // Bus numbers are counted per family and not per record type: a paravirtual controller on bus 2
  // and a BusLogic one on bus 0 leave 1 as the lowest free SCSI bus. AHCI and SATA controllers
  // likewise share one set of buses. Buses outside 0 to 3, such as -1 and 7, take no place. In the
  // full SCSI row the buses are listed as 3, 1, 0, 2 to show that the order does not matter, and
  // the result is -1 while a controller is still made.
  const struct {
    const char* what;
    L devices;
    std::int32_t scsi, nvme, sata;
  } cases[] = {
      {"empty", {}, 0, 0, 0},
      {"one on bus 1", {Ctl<ox::VirtualLsiLogicController>(1, 1)}, 0, 0, 0},
      {"buses 0 and 2",
       {Ctl<ox::ParaVirtualSCSIController>(1, 2), Ctl<ox::VirtualBusLogicController>(2, 0),
        Ctl<ox::VirtualNVMEController>(3, 2), Ctl<ox::VirtualNVMEController>(4, 0)},
       1,
       1,
       0},
      {"bus -1 uses no bus",
       {Ctl<ox::VirtualLsiLogicController>(1, -1), Ctl<ox::VirtualNVMEController>(2, -1)},
       0,
       0,
       0},
      {"AHCI on bus 0", {Ctl<ox::VirtualAHCIController>(1, 0)}, 0, 0, 1},
      {"SATA and AHCI on 0 and 1",
       {Ctl<ox::VirtualAHCIController>(1, 1), Ctl<ox::VirtualSATAController>(2, 0)},
       0,
       0,
       2},
      {"IDE buses are no family's",
       {Ctl<ox::VirtualIDEController>(1, 0), Ctl<ox::VirtualIDEController>(2, 1)},
       0,
       0,
       0},
      {"a bus beyond the table", {Ctl<ox::VirtualLsiLogicSASController>(1, 7)}, 0, 0, 0},
      {"SCSI full",
       {Ctl<ox::VirtualLsiLogicController>(1, 3), Ctl<ox::VirtualLsiLogicController>(2, 1),
        Ctl<ox::ParaVirtualSCSIController>(3, 0), Ctl<ox::VirtualLsiLogicSASController>(4, 2)},
       -1,
       0,
       0},
      {"NVMe full",
       {Ctl<ox::VirtualNVMEController>(1, 0), Ctl<ox::VirtualNVMEController>(2, 1),
        Ctl<ox::VirtualNVMEController>(3, 2), Ctl<ox::VirtualNVMEController>(4, 3)},
       0,
       -1,
       0},
  };
  for (const auto& c : cases) {
    const VirtualDeviceList list(c.devices);
    EXPECT_EQ(bus(list.CreateSCSIController("")), c.scsi) << c.what;
    EXPECT_EQ(list.CreateNVMEController()->To<ox::VirtualController>()->BusNumber, c.nvme) << c.what;
    EXPECT_EQ(bus(list.CreateSATAController()), c.sata) << c.what;
  }
  // All four SATA buses are taken by a mixture of the two record types. Here the factory reports
  // an error, whereas the SCSI and NVMe factories return a controller on bus -1 in the same
  // situation.
  const VirtualDeviceList full_sata{
      Ctl<ox::VirtualAHCIController>(1, 0), Ctl<ox::VirtualSATAController>(2, 1),
      Ctl<ox::VirtualAHCIController>(3, 2), Ctl<ox::VirtualAHCIController>(4, 3)};
  auto sata = full_sata.CreateSATAController();
  ASSERT_FALSE(sata);
  EXPECT_EQ(sata.error().Message(), "no bus numbers available");
}

TEST(CreateControllerTest, SCSIKindsByNameWithTheNextKeyAndUnitSeven) {
  // The drive's key -203 makes -204 the next key, and the controller on bus 0 makes 1 the next
  // bus. Nothing is added to the list in the loop, so every kind is expected to show the same two
  // numbers.
  const VirtualDeviceList list{Dev<ox::VirtualCdrom>(-203),
                               Ctl<ox::VirtualLsiLogicController>(1000, 0)};
  const struct {
    const char* name;
    rt::Type type;
  } cases[] = {
      {"", ox::VirtualLsiLogicController::rtype_()},
      {"scsi", ox::VirtualLsiLogicController::rtype_()},
      {"lsilogic", ox::VirtualLsiLogicController::rtype_()},
      {"buslogic", ox::VirtualBusLogicController::rtype_()},
      {"pvscsi", ox::ParaVirtualSCSIController::rtype_()},
      {"virtualscsi", ox::ParaVirtualSCSIController::rtype_()},
      {"lsilogic-sas", ox::VirtualLsiLogicSASController::rtype_()},
      {"lsilogicsas", ox::VirtualLsiLogicSASController::rtype_()},
  };
  // The typed view is taken after the exact record type has been checked. It reaches the SCSI part
  // that all four kinds embed, where the own unit and the bus sharing are stored.
  for (const auto& c : cases) {
    auto made = list.CreateSCSIController(c.name);
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ(made->RecordType(), c.type) << c.name;
    const auto scsi = made->To<ox::VirtualSCSIController>();
    EXPECT_EQ(scsi->VirtualController.VirtualDevice.Key, -204) << c.name;
    EXPECT_EQ(scsi->VirtualController.BusNumber, 1) << c.name;
    EXPECT_EQ(scsi->ScsiCtlrUnitNumber, 7) << c.name;
    EXPECT_EQ(scsi->SharedBus.value, "noSharing") << c.name;
  }
  // The names are case sensitive and belong to the SCSI family. "paravirtualscsi" is what
  // DeviceName makes of the record type's name, but the factory knows that kind as "pvscsi" or
  // "virtualscsi".
  for (const char* bad : {"foo", "LSILOGIC", "ide", "paravirtualscsi"}) {
    auto made = list.CreateSCSIController(bad);
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(made.error().Message(), "unknown SCSI controller type '" + std::string(bad) + "'");
  }
}

TEST(CreateControllerTest, TheKindListsAreFreshValues) {
  const VirtualDeviceList scsi = SCSIControllerTypes();
  // The size is asserted before the loop because operator[] does no bounds check.
  ASSERT_EQ(scsi.size(), 4u);
  const char* want[] = {"VirtualLsiLogicController", "VirtualBusLogicController",
                        "ParaVirtualSCSIController", "VirtualLsiLogicSASController"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(VirtualDeviceList::TypeName(scsi[i]), want[i]);
    const auto c = scsi[i].To<ox::VirtualSCSIController>();
    // These records are templates that belong to no machine yet: bus -1 and key 0 mean that
    // neither has been assigned.
    EXPECT_EQ(c->VirtualController.BusNumber, -1);
    EXPECT_EQ(c->SharedBus.value, "noSharing");
    EXPECT_EQ(c->VirtualController.VirtualDevice.Key, 0);
  }
  // Refs are equal when they share a record, not when the values agree. Two calls must give
  // separate records, or a change to one caller's controller would show up in the other's.
  EXPECT_FALSE(SCSIControllerTypes()[0] == scsi[0]);

  const VirtualDeviceList cards = EthernetCardTypes();
  const char* kinds[] = {"VirtualE1000",   "VirtualE1000e",           "VirtualKovnic",
                         "VirtualKovnic2", "VirtualKovnic3",          "VirtualKovnic3Vrdma",
                         "VirtualPCNet32", "VirtualSriovEthernetCard"};
  ASSERT_EQ(cards.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(VirtualDeviceList::TypeName(cards[i]), kinds[i]);
    // The cards do get a key at once, unlike the controllers above, but their unit and backing are
    // still to be set.
    EXPECT_LT(cards[i]->Key, 0);
    EXPECT_FALSE(cards[i]->UnitNumber);
    EXPECT_TRUE(cards[i]->Backing.IsNil());
  }

  // The lowest key is -300, so each factory is expected to give -301. The list is not changed
  // between the calls, which is why the numbers repeat.
  const VirtualDeviceList list{Dev<ox::VirtualCdrom>(-300)};
  EXPECT_EQ((*list.CreateIDEController())->Key, -301);
  EXPECT_EQ(list.CreateIDEController()->To<ox::VirtualController>()->BusNumber, 0);
  EXPECT_EQ((*list.CreateNVMEController())->Key, -301);
  EXPECT_EQ(VirtualDeviceList::TypeName(*list.CreateSATAController()), "VirtualAHCIController");
  EXPECT_EQ((*list.CreateSATAController())->Key, -301);
}

TEST(PickControllerTest, TheFirstControllerOfTheKindWithRoom) {
  // The room check goes by the number of device keys on the controller, so the same made-up key
  // repeated n times is enough to fill it.
  const auto keys = [](int n) { return std::vector<std::int32_t>(static_cast<std::size_t>(n), 1); };
  // Each limit is tested from both sides: one device below it the controller is picked, and at it
  // no longer. The rows show limits of 2 for IDE, 8 for NVMe, 15 for SCSI and 30 for SATA and
  // AHCI, while an SIO controller with 100 devices is still picked. The last two rows fail for
  // other reasons: the controller is of another kind, or the device is no controller.
  const struct {
    DeviceRef controller;
    rt::Type kind;
    bool picked;
  } cases[] = {
      {Ctl<ox::VirtualIDEController>(1, 0, keys(1)), ox::VirtualIDEController::rtype_(), true},
      {Ctl<ox::VirtualIDEController>(1, 0, keys(2)), ox::VirtualIDEController::rtype_(), false},
      {Ctl<ox::VirtualNVMEController>(1, 0, keys(7)), ox::VirtualNVMEController::rtype_(), true},
      {Ctl<ox::VirtualNVMEController>(1, 0, keys(8)), ox::VirtualNVMEController::rtype_(), false},
      {Ctl<ox::ParaVirtualSCSIController>(1, 0, keys(14)), ox::VirtualSCSIController::rtype_(),
       true},
      {Ctl<ox::ParaVirtualSCSIController>(1, 0, keys(15)), ox::VirtualSCSIController::rtype_(),
       false},
      {Ctl<ox::VirtualBusLogicController>(1, 0, keys(15)), ox::VirtualBusLogicController::rtype_(),
       false},
      {Ctl<ox::VirtualSATAController>(1, 0, keys(29)), ox::VirtualSATAController::rtype_(), true},
      {Ctl<ox::VirtualSATAController>(1, 0, keys(30)), ox::VirtualSATAController::rtype_(), false},
      {Ctl<ox::VirtualAHCIController>(1, 0, keys(29)), ox::VirtualSATAController::rtype_(), true},
      {Ctl<ox::VirtualAHCIController>(1, 0, keys(30)), ox::VirtualAHCIController::rtype_(), false},
      {Ctl<ox::VirtualSIOController>(1, 0, keys(100)), ox::VirtualSIOController::rtype_(), true},
      {Ctl<ox::VirtualSIOController>(1, 0), ox::VirtualIDEController::rtype_(), false},
      {Dev<ox::VirtualDisk>(1), ox::VirtualDisk::rtype_(), false},
  };
  for (const auto& c : cases) {
    const VirtualDeviceList list{c.controller};
    EXPECT_EQ(bool(list.PickController(c.kind)), c.picked) << VirtualDeviceList::Name(c.controller);
  }
  // The first controller is full and the last two are empty, so the answer 201 shows both that a
  // full one is passed over and that the search stops at the first with room.
  const VirtualDeviceList two{Ctl<ox::VirtualIDEController>(200, 0, {1, 2}),
                              Ctl<ox::VirtualIDEController>(201, 1),
                              Ctl<ox::VirtualIDEController>(202, 2)};
  EXPECT_EQ(two.PickController(ox::VirtualIDEController::rtype_())->VirtualDevice.Key, 201);
}

TEST(AssignControllerTest, UnitsKeysAndTheControllersDeviceList) {
  // Fills units of a controller with disks in the list, leaving the controller's own list of
  // device keys empty. The keys are derived from the unit so that they differ from one another.
  const auto units = [](std::int32_t controller, std::vector<std::int32_t> us) {
    std::vector<DeviceRef> out;
    for (std::int32_t u : us) out.push_back(Dev<ox::VirtualDisk>(5000 + u, controller, u));
    return out;
  };
  // Units are searched upward from 0, or from 7 for network cards. With disks on 0 to 6 and the
  // SCSI controller itself on 7, the next disk gets 8. A card on that controller also gets 8,
  // because its search starts at 7 and finds the controller there. Devices on another controller
  // and devices without a unit do not count. With units 0 to 29 all taken, the result is -1 and
  // the device is still put on the controller.
  const struct {
    const char* what;
    DeviceRef controller;
    std::vector<DeviceRef> devices;
    DeviceRef device;
    std::int32_t unit;
  } cases[] = {
      {"a card from 7 on", Ctl<ox::VirtualPCIController>(100, 0), {}, Dev<ox::VirtualE1000>(0), 7},
      {"a disk from 0 on", Ctl<ox::VirtualIDEController>(200, 0), {}, Dev<ox::VirtualDisk>(0), 0},
      {"the SCSI controller's own unit is taken",
       [] {
         auto c = Ctl<ox::ParaVirtualSCSIController>(1000, 0);
         c->VirtualSCSIController.ScsiCtlrUnitNumber = 7;
         return DeviceRef(c);
       }(),
       units(1000, {0, 1, 2, 3, 4, 5, 6}), Dev<ox::VirtualDisk>(0), 8},
      {"a card on SCSI skips the reserved and the own unit",
       [] {
         auto c = Ctl<ox::ParaVirtualSCSIController>(1000, 0);
         c->VirtualSCSIController.ScsiCtlrUnitNumber = 7;
         return DeviceRef(c);
       }(),
       {},
       Dev<ox::VirtualE1000>(0),
       8},
      {"devices of other controllers do not count", Ctl<ox::VirtualIDEController>(200, 0),
       units(201, {0, 1}), Dev<ox::VirtualDisk>(0), 0},
      {"devices without unit do not count",
       Ctl<ox::VirtualIDEController>(200, 0),
       {Dev<ox::VirtualCdrom>(1, 200)},
       Dev<ox::VirtualDisk>(0),
       0},
      {"units outside 0 to 29 take no slot",
       [] {
         // The stray numbers are chosen to land on the one free unit if they were folded into the
         // range: 59 less 30 is 29, and the disk at 29 + 32 is 29 modulo 32. Unit 29 must still
         // come out as free.
         auto c = Ctl<ox::ParaVirtualSCSIController>(1000, 0);
         c->VirtualSCSIController.ScsiCtlrUnitNumber = 59;
         return DeviceRef(c);
       }(),
       units(1000, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,      15,       16,
                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, -1, 29 + 32, INT32_MIN}),
       Dev<ox::VirtualDisk>(0), 29},
      {"a full controller gives -1", Ctl<ox::VirtualSATAController>(300, 0),
       units(300, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}),
       Dev<ox::VirtualDisk>(0), -1},
  };
  for (const auto& c : cases) {
    VirtualDeviceList list{c.controller};
    for (const DeviceRef& d : c.devices) list.Append(d);
    // The device is not in the list when it is assigned, and the call does not add it. It changes
    // the two records it is handed and reads the list to see which units and keys are taken.
    list.AssignController(c.device, c.controller.To<ox::VirtualController>());
    EXPECT_EQ(c.device->ControllerKey, c.controller->Key) << c.what;
    // Stops the test here if the unit is missing, because the next line dereferences it.
    ASSERT_TRUE(c.device->UnitNumber) << c.what;
    EXPECT_EQ(*c.device->UnitNumber, c.unit) << c.what;
    EXPECT_LT(c.device->Key, 0) << c.what;
    // A device that starts with key 0 has no key yet and gets a random one. The lower bound is
    // that of NewRandomKey, which leaves out INT32_MIN.
    EXPECT_GE(c.device->Key, -2147483647) << c.what;
    // One entry is expected even when disks already occupy the controller's units. Taken units are
    // read from the devices in the list, and the controller's own list starts out empty and
    // receives just the new key.
    EXPECT_EQ(c.controller.To<ox::VirtualController>()->Device.size(), 1u) << c.what;
    EXPECT_EQ(c.controller.To<ox::VirtualController>()->Device[0], c.device->Key) << c.what;
  }
  // A key of its own is kept and listed.
  auto ide = Ctl<ox::VirtualIDEController>(200, 0, {3000});
  auto cdrom = Dev<ox::VirtualCdrom>(3001);
  // The list is a temporary, yet the changes remain: they are made in the records that the refs
  // outside it share.
  VirtualDeviceList{ide}.AssignController(cdrom, ide);
  EXPECT_EQ(cdrom->VirtualDevice.Key, 3001);
  EXPECT_EQ(ide->VirtualController.Device, (rt::List<std::int32_t>{3000, 3001}));
  // Nothing to assign, or nothing to assign to, changes nothing.
  VirtualDeviceList{ide}.AssignController(DeviceRef(), ide);
  // Nothing is undone for a missing controller either. The drive keeps controller 200 from the
  // earlier call, and the controller still lists two keys.
  VirtualDeviceList{ide}.AssignController(cdrom, ControllerRef());
  EXPECT_EQ(ide->VirtualController.Device.size(), 2u);
  EXPECT_EQ(cdrom->VirtualDevice.ControllerKey, 200);
}

// The key of the device found, or the error's text.
template <class R>
std::string KeyOr(const errors::Result<R>& r) {
  // Gives success and failure one printable form, so that a table can hold an expected key next to
  // an expected message. Reading the key through rt::Get works for the different record types that
  // the finders return.
  if (!r) return r.error().Message();
  return std::to_string(rt::Get<ox::VirtualDevice>(*r->get()).Key);
}

TEST(FindControllerTest, ByNameOrTheFirstWithRoomAndEveryMessage) {
  // The IDE controller 200 already lists two device keys and is therefore full. The drive 3000 is
  // there as a device that has a name but is no controller.
  const VirtualDeviceList list{
      Ctl<ox::VirtualIDEController>(200, 0, {1, 2}), Ctl<ox::VirtualIDEController>(201, 1),
      Ctl<ox::ParaVirtualSCSIController>(1000, 0),   Ctl<ox::VirtualNVMEController>(31000, 0),
      Ctl<ox::VirtualAHCIController>(15000, 0),      Dev<ox::VirtualCdrom>(3000, 201, 0),
  };
  const VirtualDeviceList none{Dev<ox::VirtualCdrom>(3000, 201, 0)};
  // Room matters only when no name is given: that search passes over the full controller 200 and
  // gives 201, but "ide-200" still finds 200. Names use the device's own label, so an AHCI
  // controller answers to "ahci-15000" and not to "sata-15000". FindDiskController takes a family
  // word or a device name, and reports an unknown word such as "floppy" as no valid controller
  // instead of a device that was not found. The results are computed while the table is being
  // built.
  const struct {
    std::string got, want;
  } cases[] = {
      {KeyOr(list.FindIDEController("")), "201"},
      {KeyOr(list.FindIDEController("ide-200")), "200"},
      {KeyOr(list.FindIDEController("ide-9")), "device 'ide-9' not found"},
      {KeyOr(list.FindIDEController("pvscsi-1000")), "pvscsi-1000 is not an IDE controller"},
      {KeyOr(none.FindIDEController("")), "no available IDE controller"},
      {KeyOr(list.FindSCSIController("")), "1000"},
      {KeyOr(list.FindSCSIController("pvscsi-1000")), "1000"},
      {KeyOr(list.FindSCSIController("scsi-1000")), "device 'scsi-1000' not found"},
      {KeyOr(list.FindSCSIController("ide-201")), "ide-201 is not an SCSI controller"},
      {KeyOr(none.FindSCSIController("")), "no available SCSI controller"},
      {KeyOr(list.FindNVMEController("")), "31000"},
      {KeyOr(list.FindNVMEController("nvme-31000")), "31000"},
      {KeyOr(list.FindNVMEController("nvme-1")), "device 'nvme-1' not found"},
      {KeyOr(list.FindNVMEController("cdrom-3000")), "cdrom-3000 is not an NVME controller"},
      {KeyOr(none.FindNVMEController("")), "no available NVME controller"},
      {KeyOr(list.FindSATAController("")), "15000"},
      {KeyOr(list.FindSATAController("ahci-15000")), "15000"},
      {KeyOr(list.FindSATAController("sata-15000")), "device 'sata-15000' not found"},
      {KeyOr(list.FindSATAController("nvme-31000")), "nvme-31000 is not a SATA or AHCI controller"},
      {KeyOr(none.FindSATAController("")), "no available SATA or AHCI controller"},
      {KeyOr(list.FindDiskController("ide")), "201"},
      {KeyOr(list.FindDiskController("scsi")), "1000"},
      {KeyOr(list.FindDiskController("")), "1000"},
      {KeyOr(list.FindDiskController("nvme")), "31000"},
      {KeyOr(list.FindDiskController("sata")), "15000"},
      {KeyOr(list.FindDiskController("pvscsi-1000")), "1000"},
      {KeyOr(list.FindDiskController("ide-200")), "200"},
      {KeyOr(list.FindDiskController("cdrom-3000")), "cdrom-3000 is not a valid controller"},
      {KeyOr(list.FindDiskController("floppy")), "floppy is not a valid controller"},
      {KeyOr(none.FindDiskController("ide")), "no available IDE controller"},
      {KeyOr(none.FindDiskController("")), "no available SCSI controller"},
      {KeyOr(none.FindDiskController("nvme")), "no available NVME controller"},
      {KeyOr(none.FindDiskController("sata")), "no available SATA or AHCI controller"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The SCSI part found is the listed controller's own record.
  auto scsi = list.FindSCSIController("");
  // Writes through the SCSI view and reads back through a fresh look-up by key. A finder that
  // returned a copy of the embedded part would leave the listed controller unchanged.
  scsi->get()->SharedBus.value = "physicalSharing";
  EXPECT_EQ(list.FindByKey(1000).To<ox::VirtualSCSIController>()->SharedBus.value,
            "physicalSharing");
}

// ---- Disks, media, serial ports and network cards.

TEST(CreateDiskTest, FileNameDatastoreAndController) {
  // The extension is compared with its case, so "b.VMDK" gets a second ending and becomes
  // "b.VMDK.vmdk". A dot in a folder name is no extension: "[ds1] a.d/b" still has ".vmdk" added.
  const struct {
    const char* name;
    const char* file;
  } names[] = {{"[ds1] a/b", "[ds1] a/b.vmdk"},
               {"[ds1] a/b.vmdk", "[ds1] a/b.vmdk"},
               {"[ds1] a/b.VMDK", "[ds1] a/b.VMDK.vmdk"},
               {"[ds1] a.d/b", "[ds1] a.d/b.vmdk"},
               {"", ""}};
  const VirtualDeviceList list;
  for (const auto& n : names) {
    const auto disk =
        list.CreateDisk(ControllerRef(), ox::ManagedObjectReference{"Datastore", "", ""}, n.name);
    const auto* b = disk->VirtualDevice.Backing.As<ox::VirtualDiskFlatVer2BackingInfo>();
    // As gives a null pointer for a backing of another type, so the test has to stop here before
    // the fields are read.
    ASSERT_NE(b, nullptr) << n.name;
    EXPECT_EQ(b->VirtualDeviceFileBackingInfo.FileName, n.file) << n.name;
    EXPECT_FALSE(b->VirtualDeviceFileBackingInfo.Datastore) << n.name;
    EXPECT_EQ(b->DiskMode, "persistent");
    ASSERT_TRUE(b->ThinProvisioned);
    EXPECT_TRUE(*b->ThinProvisioned);
    EXPECT_FALSE(b->Parent);
    // Without a controller the disk stays unplaced. Its key, controller key and unit are set by
    // the assignment step, which is skipped in these rows, and the capacity is left for the caller
    // to set.
    EXPECT_EQ(disk->VirtualDevice.Key, 0);
    EXPECT_EQ(disk->VirtualDevice.ControllerKey, 0);
    EXPECT_FALSE(disk->VirtualDevice.UnitNumber);
    EXPECT_EQ(disk->CapacityInKB, 0);
  }
  const ox::ManagedObjectReference ds{"Datastore", "datastore-12", ""};
  auto scsi = Ctl<ox::ParaVirtualSCSIController>(1000, 0);
  scsi->VirtualSCSIController.ScsiCtlrUnitNumber = 7;
  // The list already has a disk at unit 0 of this controller, so the new disk is expected at unit
  // 1.
  const VirtualDeviceList with_scsi{scsi, Dev<ox::VirtualDisk>(2000, 1000, 0)};
  const auto disk = with_scsi.CreateDisk(scsi, ds, "[ds1] vm/d");
  const auto* b = disk->VirtualDevice.Backing.As<ox::VirtualDiskFlatVer2BackingInfo>();
  ASSERT_TRUE(b->VirtualDeviceFileBackingInfo.Datastore);
  EXPECT_EQ(*b->VirtualDeviceFileBackingInfo.Datastore, ds);
  EXPECT_EQ(disk->VirtualDevice.ControllerKey, 1000);
  EXPECT_EQ(*disk->VirtualDevice.UnitNumber, 1);
  EXPECT_LT(disk->VirtualDevice.Key, 0);
  // Holds the new disk's key alone. The disk 2000 takes up a unit by being in the list, but it was
  // never assigned through this controller record.
  EXPECT_EQ(scsi->VirtualSCSIController.VirtualController.Device.size(), 1u);
}

TEST(ChildDiskTest, ANewFileOnTopOfTheParentsBacking) {
  // The child's file name is cut down to the bracketed datastore part of the parent's, with no
  // file after it. A parent path without brackets gives "[]".
  const struct {
    const char* parent;
    const char* child;
  } cases[] = {{"[ds1] vm/vm.vmdk", "[ds1]"},
               {"[datastore 1] vm.vmdk", "[datastore 1]"},
               {"vm/vm.vmdk", "[]"},
               {"", "[]"}};
  for (const auto& c : cases) {
    // The parent disk already lies on a base file, so the child's chain is three files long. The
    // mode, provisioning and datastore are set to values that a new default backing would not
    // have, which shows that they are carried over.
    auto b = Flat(c.parent, "[ds1] base.vmdk");
    b.DiskMode = "independent_persistent";
    b.ThinProvisioned = ox::NewBool(false);
    b.VirtualDeviceFileBackingInfo.Datastore =
        ox::ManagedObjectReference{"Datastore", "datastore-1", ""};
    auto parent = WithBacking(Dev<ox::VirtualDisk>(2000, 1000, 3), Backing(b));
    parent->CapacityInKB = 4096;
    // A copy of the parent's record taken beforehand. Comparing it afterwards shows that the child
    // has its own backing and that nothing was written through to the parent.
    const ox::VirtualDisk before = *parent;
    const VirtualDeviceList list{parent};
    auto child = list.ChildDisk(parent);
    ASSERT_TRUE(child) << c.parent;
    const auto* cb = (*child)->VirtualDevice.Backing.As<ox::VirtualDiskFlatVer2BackingInfo>();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->VirtualDeviceFileBackingInfo.FileName, c.child);
    EXPECT_EQ(cb->VirtualDeviceFileBackingInfo.Datastore, b.VirtualDeviceFileBackingInfo.Datastore);
    EXPECT_EQ(cb->DiskMode, "independent_persistent");
    EXPECT_EQ(cb->ThinProvisioned, ox::NewBool(false));
    ASSERT_TRUE(cb->Parent);
    // The parent's whole backing moves one level down, including its own parent, so the comparison
    // covers the rest of the chain as well.
    EXPECT_EQ(*cb->Parent, b);
    // The child starts as a copy of the parent disk, so it has the same key, controller and unit
    // and stands in the parent's place.
    EXPECT_EQ((*child)->VirtualDevice.Key, 2000);
    EXPECT_EQ((*child)->VirtualDevice.ControllerKey, 1000);
    EXPECT_EQ(*(*child)->VirtualDevice.UnitNumber, 3);
    EXPECT_EQ((*child)->CapacityInKB, 4096);
    EXPECT_FALSE(*child == parent);
    EXPECT_EQ(*parent, before) << "the parent is not changed";
  }
  // Any other backing is refused and nothing changes.
  for (BackingSlot other : {Backing(ox::VirtualDiskSparseVer2BackingInfo{}), BackingSlot()}) {
    // Tried with a disk backing of another type and with no backing at all. Both give the same
    // message, which starts with the disk's name in the list's form.
    auto parent = WithBacking(Dev<ox::VirtualDisk>(2000, 1000, 0), other);
    const ox::VirtualDisk before = *parent;
    auto child = VirtualDeviceList{parent}.ChildDisk(parent);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(),
              "disk-1000-0: the parent's backing is not a VirtualDiskFlatVer2BackingInfo");
    EXPECT_EQ(*parent, before);
  }
  // An absent parent is reported as a failure and not dereferenced. The test looks at the failure
  // only, not at its message.
  EXPECT_FALSE(VirtualDeviceList().ChildDisk(Ref<ox::VirtualDisk>()));
}

TEST(ChildDiskTest, ALongChainOfParentsIsCopiedWithoutRecursingPerLink) {
  // Deep enough that copying with one nested call per link could use up the stack, which would end
  // the test program and not just fail a check.
  constexpr int kDepth = 25000;
  ox::VirtualDiskFlatVer2BackingInfo b = Flat("[ds1] base.vmdk");
  for (int i = 0; i < kDepth; ++i) {
    ox::VirtualDiskFlatVer2BackingInfo next = Flat("[ds1] delta.vmdk");
    // Each round puts the chain built so far under a new top link. The moves hand the chain over
    // instead of copying it, so the building itself does not copy thousands of links in every
    // round.
    next.Parent = std::move(b);
    b = std::move(next);
  }
  auto disk = WithBacking(Dev<ox::VirtualDisk>(2000, 1000, 0), Backing(std::move(b)));
  auto child = VirtualDeviceList{disk}.ChildDisk(disk);
  ASSERT_TRUE(child);
  const auto* link = (*child)->VirtualDevice.Backing.As<ox::VirtualDiskFlatVer2BackingInfo>();
  int depth = 0;
  // Follows the chain in a loop for the same reason. The count is one more than kDepth because the
  // parent's own top link has become a link below the child's new backing.
  for (; link->Parent; link = link->Parent.get()) ++depth;
  EXPECT_EQ(depth, kDepth + 1);
  EXPECT_EQ(link->VirtualDeviceFileBackingInfo.FileName, "[ds1] base.vmdk");
}

TEST(ConnectTest, SetsBothFlagsOrNamesTheDevice) {
  auto cdrom = Dev<ox::VirtualCdrom>(3000, 200, 0);
  // The settings have to exist before Connect can change them. The guest control flag is set to a
  // known value so that the checks below can show it is left alone by both calls.
  cdrom->VirtualDevice.Connectable = ox::VirtualDeviceConnectInfo{};
  cdrom->VirtualDevice.Connectable->AllowGuestControl = false;
  const VirtualDeviceList list{cdrom};
  ASSERT_TRUE(list.Connect(cdrom));
  EXPECT_TRUE(cdrom->VirtualDevice.Connectable->Connected);
  EXPECT_TRUE(cdrom->VirtualDevice.Connectable->StartConnected);
  EXPECT_FALSE(cdrom->VirtualDevice.Connectable->AllowGuestControl);
  ASSERT_TRUE(list.Disconnect(cdrom));
  EXPECT_FALSE(cdrom->VirtualDevice.Connectable->Connected);
  EXPECT_FALSE(cdrom->VirtualDevice.Connectable->StartConnected);
  const auto disk = Dev<ox::VirtualDisk>(2000, 1000, 0);
  // A disk made by Dev has no connect settings, so both calls have to refuse it with the same
  // message, which names the disk as the list does.
  for (const auto& st : {list.Connect(disk), list.Disconnect(disk)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "disk-1000-0 is not connectable");
  }
}

TEST(RemovableMediaTest, CdromDefaultsIsoAndEject) {
  auto ide = Ctl<ox::VirtualIDEController>(200, 0);
  const VirtualDeviceList list{ide};
  // The drive is assigned to the controller but not added to the list. It gets unit 0 because the
  // list has no device on controller 200.
  const auto cdrom = list.CreateCdrom(ide);
  EXPECT_EQ(*cdrom->VirtualDevice.UnitNumber, 0);
  EXPECT_EQ(cdrom->VirtualDevice.ControllerKey, 200);
  const auto* atapi = cdrom->VirtualDevice.Backing.As<ox::VirtualCdromAtapiBackingInfo>();
  ASSERT_NE(atapi, nullptr);
  // The default host device is named after the controller key and the unit, not after the drive's
  // own key as in the list's names.
  EXPECT_EQ(atapi->VirtualDeviceDeviceBackingInfo.DeviceName, "cdrom-200-0");
  EXPECT_EQ(atapi->VirtualDeviceDeviceBackingInfo.UseAutoDetect, ox::NewBool(false));
  const auto& conn = cdrom->VirtualDevice.Connectable;
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->StartConnected && conn->AllowGuestControl && conn->Connected);
  // Kept so that the state after ejecting can be compared with the original default backing.
  // Ejecting has to rebuild the same device name from the drive's controller key and unit.
  const BackingSlot defaults = cdrom->VirtualDevice.Backing;

  // The returned ref is the one passed in: the drive's backing is replaced in place and no new
  // drive is made.
  EXPECT_EQ(list.InsertIso(cdrom, "[datastore1] iso/os.iso"), cdrom);
  const auto* iso = cdrom->VirtualDevice.Backing.As<ox::VirtualCdromIsoBackingInfo>();
  ASSERT_NE(iso, nullptr);
  EXPECT_EQ(iso->VirtualDeviceFileBackingInfo.FileName, "[datastore1] iso/os.iso");
  EXPECT_EQ(list.EjectIso(cdrom), cdrom);
  EXPECT_TRUE(rt::DeepEqual(cdrom->VirtualDevice.Backing, defaults));

  // A drive on a SATA controller that has one already.
  auto sata = Ctl<ox::VirtualAHCIController>(15000, 0);
  // The drive already at unit 0 pushes the new one to unit 1, and the default device name follows
  // with "cdrom-15000-1".
  const VirtualDeviceList with_one{sata, Dev<ox::VirtualCdrom>(16000, 15000, 0)};
  const auto second = with_one.CreateCdrom(sata);
  EXPECT_EQ(second->VirtualDevice.Backing.As<ox::VirtualCdromAtapiBackingInfo>()
                ->VirtualDeviceDeviceBackingInfo.DeviceName,
            "cdrom-15000-1");
}

TEST(RemovableMediaTest, FloppyAndSerialPortNeedAnSIOController) {
  // The list does have a controller with room, but an IDE one. Both factories look for the SIO
  // kind in particular and must not settle for another.
  const VirtualDeviceList without{Ctl<ox::VirtualIDEController>(200, 0)};
  auto floppy = without.CreateFloppy();
  ASSERT_FALSE(floppy);
  EXPECT_EQ(floppy.error().Message(), "no available SIO controller");
  auto port = without.CreateSerialPort();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(), "no available SIO controller");

  auto sio = Ctl<ox::VirtualSIOController>(400, 0);
  const VirtualDeviceList list{sio};
  floppy = list.CreateFloppy();
  ASSERT_TRUE(floppy);
  const auto* dev = (*floppy)->VirtualDevice.Backing.As<ox::VirtualFloppyDeviceBackingInfo>();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->VirtualDeviceDeviceBackingInfo.DeviceName, "floppy-0");
  EXPECT_EQ(dev->VirtualDeviceDeviceBackingInfo.UseAutoDetect, ox::NewBool(false));
  EXPECT_TRUE((*floppy)->VirtualDevice.Connectable->Connected);
  EXPECT_EQ((*floppy)->VirtualDevice.ControllerKey, 400);
  // The return value is not used: the image is put into the same floppy record, which the next
  // lines read again.
  list.InsertImg(*floppy, "[ds1] boot.flp");
  EXPECT_EQ((*floppy)
                ->VirtualDevice.Backing.As<ox::VirtualFloppyImageBackingInfo>()
                ->VirtualDeviceFileBackingInfo.FileName,
            "[ds1] boot.flp");
  list.EjectImg(*floppy);
  EXPECT_EQ((*floppy)
                ->VirtualDevice.Backing.As<ox::VirtualFloppyDeviceBackingInfo>()
                ->VirtualDeviceDeviceBackingInfo.DeviceName,
            "floppy-0");

  port = list.CreateSerialPort();
  ASSERT_TRUE(port);
  EXPECT_TRUE((*port)->YieldOnPoll);
  // A serial port gets no connect settings, so Connect and Disconnect would refuse it, unlike the
  // floppy and CD-ROM drives made by this list.
  EXPECT_FALSE((*port)->VirtualDevice.Connectable);
  EXPECT_EQ(*(*port)->VirtualDevice.UnitNumber, 0) << "the floppy was never added to the list";
  // Looks the backing up again at each use. Each connect call replaces the backing, so a pointer
  // kept from before would no longer describe the port.
  const auto uri = [](const Ref<ox::VirtualSerialPort>& p) {
    return p->VirtualDevice.Backing.As<ox::VirtualSerialPortURIBackingInfo>();
  };
  ASSERT_NE(uri(*port), nullptr);
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.ServiceURI, "localhost:0");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.Direction, "client");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.ProxyURI, "");

  // A target in bracket form is a datastore file. The client flag and the proxy given here have no
  // place in a file backing and are not looked at.
  EXPECT_EQ(list.ConnectSerialPort(*port, "[ds1] vm/serial.log", true, "telnets://proxy:1"), *port);
  const auto* file = (*port)->VirtualDevice.Backing.As<ox::VirtualSerialPortFileBackingInfo>();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->VirtualDeviceFileBackingInfo.FileName, "[ds1] vm/serial.log");
  // The port goes from a file back to a URI, which shows that the backing type is replaced and not
  // just its fields. False for the client flag gives the direction "server".
  list.ConnectSerialPort(*port, "telnet://:33", false, "");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.ServiceURI, "telnet://:33");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.Direction, "server");
  list.ConnectSerialPort(*port, "telnet://10.0.0.1:33", true, "telnets://proxy:1");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.Direction, "client");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.ProxyURI, "telnets://proxy:1");
  // The default backing replaces the previous one as a whole, so the proxy from the last
  // connection is gone too.
  list.DisconnectSerialPort(*port);
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.ServiceURI, "localhost:0");
  EXPECT_EQ(uri(*port)->VirtualDeviceURIBackingInfo.ProxyURI, "");
}

TEST(RemovableMediaTest, FindByNameOrTheFirstAndEveryMessage) {
  // One list with each kind of device that is searched for, and below it one with a disk alone,
  // for the messages about missing devices.
  const VirtualDeviceList list{
      Dev<ox::VirtualDisk>(2000, 1000, 0), Dev<ox::VirtualCdrom>(3000, 200, 0),
      Dev<ox::VirtualCdrom>(3001, 200, 1), Dev<ox::VirtualFloppy>(8000, 400, 0),
      Dev<ox::VirtualSerialPort>(9000, 400, 1)};
  const VirtualDeviceList none{Dev<ox::VirtualDisk>(2000, 1000, 0)};
  // Without a name the first device of the kind is returned, with no regard to whether it is in
  // use. "floppy-0" is not found although a drive's default backing carries that text: the list's
  // names end in the device key, so this drive is "floppy-8000". A name that belongs to another
  // kind of device gives a different message from a name that belongs to none.
  const struct {
    std::string got, want;
  } cases[] = {
      {KeyOr(list.FindCdrom("")), "3000"},
      {KeyOr(list.FindCdrom("cdrom-3001")), "3001"},
      {KeyOr(list.FindCdrom("cdrom-1")), "device 'cdrom-1' not found"},
      {KeyOr(list.FindCdrom("disk-1000-0")), "disk-1000-0 is not a cdrom device"},
      {KeyOr(none.FindCdrom("")), "no cdrom device found"},
      {KeyOr(list.FindFloppy("")), "8000"},
      {KeyOr(list.FindFloppy("floppy-8000")), "8000"},
      {KeyOr(list.FindFloppy("floppy-0")), "device 'floppy-0' not found"},
      {KeyOr(list.FindFloppy("cdrom-3000")), "cdrom-3000 is not a floppy device"},
      {KeyOr(none.FindFloppy("")), "no floppy device found"},
      {KeyOr(list.FindSerialPort("")), "9000"},
      {KeyOr(list.FindSerialPort("serialport-9000")), "9000"},
      {KeyOr(list.FindSerialPort("serialport-1")), "device 'serialport-1' not found"},
      {KeyOr(list.FindSerialPort("floppy-8000")), "floppy-8000 is not a serial port device"},
      {KeyOr(none.FindSerialPort("")), "no serial port device found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CreateEthernetCardTest, KindsByDeviceName) {
  // The names are the lower-case device names of the record types. The SR-IOV card can be asked
  // for in two ways, as "sriov" or with the full ending.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"", "VirtualE1000"},
      {"e1000", "VirtualE1000"},
      {"e1000e", "VirtualE1000e"},
      {"kovnic", "VirtualKovnic"},
      {"kovnic2", "VirtualKovnic2"},
      {"kovnic3", "VirtualKovnic3"},
      {"kovnic3vrdma", "VirtualKovnic3Vrdma"},
      {"pcnet32", "VirtualPCNet32"},
      {"sriov", "VirtualSriovEthernetCard"},
      {"sriovethernetcard", "VirtualSriovEthernetCard"},
  };
  const VirtualDeviceList list;
  const BackingSlot network =
      Backing(WithName(ox::VirtualEthernetCardNetworkBackingInfo{}, "VM Network"));
  for (const auto& c : cases) {
    auto card = list.CreateEthernetCard(c.name, network);
    ASSERT_TRUE(card) << c.name;
    EXPECT_EQ(VirtualDeviceList::TypeName(*card), c.type);
    // The card's backing must equal the one passed in by value. The same slot serves all rows, so
    // a factory that altered its argument would be noticed in a later row.
    EXPECT_TRUE(rt::DeepEqual((*card)->Backing, network)) << c.name;
    EXPECT_LT((*card)->Key, 0);
    // A new card has a key but no place. A later AssignController call gives it a controller and a
    // unit from 7 on.
    EXPECT_EQ((*card)->ControllerKey, 0);
    EXPECT_FALSE((*card)->UnitNumber);
  }
  EXPECT_TRUE((*list.CreateEthernetCard("pcnet32", BackingSlot()))->Backing.IsNil());
  // Names are compared with their case, and the label "ethernet", which Type gives to every card,
  // does not name one particular kind.
  for (const char* bad : {"E1000", "ethernet", "vmxnet", "sriovEthernetCard"}) {
    auto card = list.CreateEthernetCard(bad, network);
    ASSERT_FALSE(card) << bad;
    EXPECT_EQ(card.error().Message(), "unknown ethernet card type '" + std::string(bad) + "'");
  }
}

// ---- Boot order and device changes.

class BootOrderTest : public ::testing::Test {
 protected:
  // The two disks are separated by a card, and the IDE controller is a device that cannot be
  // booted from. This lets the tests tell list order from grouping and show what is left out.
  VirtualDeviceList list{
      Ctl<ox::VirtualIDEController>(200, 0), Dev<ox::VirtualCdrom>(3000, 200, 0),
      Dev<ox::VirtualDisk>(2000, 1000, 0),   Dev<ox::VirtualE1000>(4000, 100, 7),
      Dev<ox::VirtualDisk>(2001, 1000, 1),
  };

  // The records of a boot order as "type:key" texts.
  static std::vector<std::string> Texts(const rt::List<BootableDeviceSlot>& order) {
    std::vector<std::string> out;
    for (const BootableDeviceSlot& b : order) {
      // Disk and network card entries carry a device key, which is added to the text. CD-ROM and
      // floppy entries have no key, so their type name is all there is to compare.
      std::string t(b.type().Elem().Name());
      if (auto* d = b.As<ox::VirtualMachineBootOptionsBootableDiskDevice>())
        t += ":" + std::to_string(d->DeviceKey);
      if (auto* e = b.As<ox::VirtualMachineBootOptionsBootableEthernetDevice>())
        t += ":" + std::to_string(e->DeviceKey);
      out.push_back(t);
    }
    return out;
  }
};

TEST_F(BootOrderTest, LabelsAndNamesBecomeBootableDevices) {
  using V = std::vector<std::string>;
  // A label takes every device of its kind in list order, so "disk" gives 2000 and then 2001,
  // while "disk-1000-1" gives 2001 alone. The entries follow the order of the texts, not of the
  // list. Names of missing devices, and devices or labels that cannot be booted from such as
  // "ide", add nothing. Each "-" adds one plain entry.
  const struct {
    V order, want;
  } cases[] = {
      {{"cdrom", "disk", "ethernet"},
       {"VirtualMachineBootOptionsBootableCdromDevice",
        "VirtualMachineBootOptionsBootableDiskDevice:2000",
        "VirtualMachineBootOptionsBootableDiskDevice:2001",
        "VirtualMachineBootOptionsBootableEthernetDevice:4000"}},
      {{"ethernet", "disk-1000-1"},
       {"VirtualMachineBootOptionsBootableEthernetDevice:4000",
        "VirtualMachineBootOptionsBootableDiskDevice:2001"}},
      {{"disk-1000-1"}, {"VirtualMachineBootOptionsBootableDiskDevice:2001"}},
      {{"cdrom-3000"}, {"VirtualMachineBootOptionsBootableCdromDevice"}},
      {{"disk-1000-9"}, {}},
      {{"ide-200"}, {}},
      {{"ide"}, {}},
      {{"floppy"}, {}},
      {{"-"}, {"VirtualMachineBootOptionsBootableDevice"}},
      {{"-", "-", "floppy", "cdrom"},
       {"VirtualMachineBootOptionsBootableDevice", "VirtualMachineBootOptionsBootableDevice",
        "VirtualMachineBootOptionsBootableCdromDevice"}},
      {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Texts(list.BootOrder(c.order)), c.want) << ::testing::PrintToString(c.order);
}

TEST_F(BootOrderTest, SelectBootOrderFindsTheDevicesOfEachEntry) {
  const auto order = list.BootOrder({"cdrom", "disk", "ethernet"});
  EXPECT_EQ(Keys(list.SelectBootOrder(order)), (std::vector<std::int32_t>{3000, 2000, 2001, 4000}));
  // Repeated entries are not merged: the drive 3000 comes out once for each "cdrom". The plain
  // entry from "-" stands for no device and adds nothing.
  EXPECT_EQ(Keys(list.SelectBootOrder(list.BootOrder({"cdrom", "disk-1000-1", "cdrom", "-"}))),
            (std::vector<std::int32_t>{3000, 2001, 3000}));
  // Every drive of a kind answers its kind's entry.
  list.Append(Dev<ox::VirtualCdrom>(3001, 200, 1));
  EXPECT_EQ(Keys(list.SelectBootOrder(list.BootOrder({"cdrom-3000", "cdrom-3000"}))),
            (std::vector<std::int32_t>{3000, 3001, 3000, 3001}));
  // An entry made elsewhere is matched by its values; one of a key no device has matches none.
  rt::List<BootableDeviceSlot> made;
  ox::VirtualMachineBootOptionsBootableDiskDevice disk;
  disk.DeviceKey = 2001;
  made.push_back(BootableDeviceSlot(disk));
  // Reuses the same variable for the second entry. The first slot keeps the key 2001, as the
  // expected result shows.
  disk.DeviceKey = 2002;
  made.push_back(BootableDeviceSlot(disk));
  made.push_back(BootableDeviceSlot());
  EXPECT_EQ(Keys(list.SelectBootOrder(made)), std::vector<std::int32_t>{2001});
  // The selection shares the records.
  EXPECT_EQ(list.SelectBootOrder(made)[0], list.FindByKey(2001));
}

// The selection by look-up is the one of the definition: each entry, in order, takes every device
// of the list whose own record is equal to it. Kinds share keys here (a disk and a card with one
// key, two disks with one), entries come in every kind and some match nothing.
TEST_F(BootOrderTest, SelectBootOrderIsTheSelectionOfEqualRecords) {
  // The card and the extra disk both use key 2000, which a disk already has. A look-up by key
  // alone would then mix up cards and disks, or miss the second disk.
  for (auto d : {DeviceRef(Dev<ox::VirtualE1000>(2000, 100, 8)), DeviceRef(Dev<ox::VirtualDisk>(2000, 1000, 2)),
                 DeviceRef(Dev<ox::VirtualFloppy>(8000, 400, 0)), DeviceRef(Dev<ox::VirtualCdrom>(3001, 200, 1))})
    list.Append(d);
  rt::List<BootableDeviceSlot> order = list.BootOrder({"ethernet", "floppy", "-", "disk", "cdrom", "disk-1000-2"});
  ox::VirtualMachineBootOptionsBootableEthernetDevice card;
  card.DeviceKey = 2001;  // a disk's key, not a card's
  order.push_back(BootableDeviceSlot(card));
  order.push_back(BootableDeviceSlot());
  BootableDeviceSlot typed_nil;
  const rt::Opt<ox::VirtualMachineBootOptionsBootableDiskDevice> none;
  // An entry that has a type but no record, next to a nil slot and an entry with a key no card
  // has. None of the three may select a device.
  typed_nil.SetValue(rt::TypeOf<rt::Opt<ox::VirtualMachineBootOptionsBootableDiskDevice>>(), &none);
  order.push_back(typed_nil);

  std::vector<DeviceRef> want;
  for (const BootableDeviceSlot& entry : order)
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Asks for the boot entry that this one device would get, using a list with nothing else in
      // it. Devices that cannot be booted from give no entry and are skipped. Trying every device
      // for every entry is slow but follows the definition directly.
      const auto own = VirtualDeviceList{list[i]}.BootOrder({VirtualDeviceList::Type(list[i])});
      if (!own.empty() && rt::DeepEqual(own[0], entry)) want.push_back(list[i]);
    }
  const VirtualDeviceList got = list.SelectBootOrder(order);
  ASSERT_EQ(got.size(), want.size());
  // Compares refs, which tells the two disks with key 2000 apart and also checks the order among
  // them.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The order has 13 entries and 14 devices are selected. The three disk entries with key 2000 or
  // 2001 from "disk" give five devices, "disk-1000-2" gives two more and the two CD-ROM entries
  // give four.
  EXPECT_GT(want.size(), order.size()) << "the fixture lets entries match several devices";
}

// A boot order of names is the records of the first device of each name, as Find gives it.
TEST_F(BootOrderTest, NamesStandForTheFirstDeviceOfTheName) {
  list.Append(Dev<ox::VirtualDisk>(2002, 1000, 1));  // the name of disk 2001 again
  list.Append(Dev<ox::VirtualFloppy>(8000, 400, 0));
  // Eight names give six entries: the unknown name and the IDE controller drop out. The name that
  // the disks 2001 and 2002 share stands for 2001 both times it occurs.
  EXPECT_EQ(Texts(list.BootOrder({"disk-1000-1", "no-such-device", "ide-200", "floppy-8000", "ethernet-0",
                                   "disk-1000-1", "cdrom-3000", "disk-1000-0"})),
            (std::vector<std::string>{
                "VirtualMachineBootOptionsBootableDiskDevice:2001", "VirtualMachineBootOptionsBootableFloppyDevice",
                "VirtualMachineBootOptionsBootableEthernetDevice:4000",
                "VirtualMachineBootOptionsBootableDiskDevice:2001", "VirtualMachineBootOptionsBootableCdromDevice",
                "VirtualMachineBootOptionsBootableDiskDevice:2000"}));
}

TEST(ConfigSpecTest, OneChangePerDeviceWithTheDiskFileOperation) {
  const VirtualDeviceList factory{Ctl<ox::ParaVirtualSCSIController>(1000, 0)};
  const ox::ManagedObjectReference ds{"Datastore", "datastore-1", ""};
  // This disk has no capacity and no parent backing, so adding it means attaching a file that
  // already exists. It is the disk row without a file operation under "add".
  const auto attach = factory.CreateDisk(ControllerRef(), ds, "[ds1] vm/old.vmdk");
  const auto sized = factory.CreateDisk(ControllerRef(), ds, "[ds1] vm/new");
  sized->CapacityInKB = 1 << 20;
  const auto bytes = factory.CreateDisk(ControllerRef(), ds, "[ds1] vm/bytes");
  // The capacity is given in bytes alone here, to show that either of the two size fields counts
  // as asking for a new file.
  bytes->CapacityInBytes = 1 << 30;
  // Made from the disk without a capacity, so the parent backing is the one thing that can call
  // for a "create" here.
  const auto child = *factory.ChildDisk(attach);
  const auto card = *factory.CreateEthernetCard("", BackingSlot());
  const VirtualDeviceList list{attach, sized, bytes,
                               child,  card,  Dev<ox::VirtualCdrom>(3000, 200, 0)};
  // The expected file operations are in the order of the list above: four disks, then the card and
  // the CD-ROM drive, which carry none under any operation. Only "add" looks at the capacity and
  // the parent. "edit" and "remove" treat all four disks alike.
  const struct {
    const char* op;
    std::vector<std::string> file_ops;
  } cases[] = {
      {"add", {"", "create", "create", "create", "", ""}},
      {"edit", {"replace", "replace", "replace", "replace", "", ""}},
      {"remove", {"destroy", "destroy", "destroy", "destroy", "", ""}},
  };
  for (const auto& c : cases) {
    const auto specs = list.ConfigSpec(Op(c.op));
    // Has to hold before the loop, which uses one index for the changes, the expected operations
    // and the devices.
    ASSERT_EQ(specs.size(), list.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const ox::VirtualDeviceConfigSpec* s = specs[i].Get();
      EXPECT_EQ(s->Operation.value, c.op);
      EXPECT_EQ(s->FileOperation.value, c.file_ops[i])
          << c.op << " " << VirtualDeviceList::Name(list[i]);
      // Compares by value: each change describes the device at the same position in the list.
      EXPECT_TRUE(rt::DeepEqual(s->Device, list[i].Slot())) << i;
      EXPECT_TRUE(s->Profile.IsNil());
    }
  }
  // Removing while keeping the files asks for no file operation.
  EXPECT_EQ(DiskFileOperation(Op("remove"), {}, sized).value, "");
  // An absent device is not a disk, so the file operation passed in is dropped.
  EXPECT_EQ(DiskFileOperation(Op("add"), {"create"}, DeviceRef()).value, "");
}

TEST(ConfigSpecDeathTest, AnUnknownOperationAborts) {
  const VirtualDeviceList list{Dev<ox::VirtualCdrom>(3000)};
  // EXPECT_DEATH runs the call in a separate process and checks its error output, so the abort
  // does not end this test. "replace" is a file operation for disks and not a device operation.
  EXPECT_DEATH(list.ConfigSpec(Op("replace")), "unknown op");
  // The operation is checked even when there is no device to make a change for.
  EXPECT_DEATH(VirtualDeviceList().ConfigSpec(Op("")), "unknown op");
}

// ---- Package values.

TEST(PackageValuesTest, UnsupportedFeatureIsOneValue) {
  EXPECT_EQ(ErrUnsupportedFeature.Message(),
            "product/version specific feature not supported by target");
  // A copy of the error and an error wrapped around it are both recognized. A new error with the
  // same text is not, so callers have to compare with the value itself and not with its message.
  const errors::Error copy = ErrUnsupportedFeature;
  EXPECT_TRUE(copy == ErrUnsupportedFeature);
  EXPECT_TRUE(errors::Is(errors::Wrap(ErrUnsupportedFeature, "host"), ErrUnsupportedFeature));
  EXPECT_FALSE(errors::New(ErrUnsupportedFeature.Message()) == ErrUnsupportedFeature);
}

TEST(RandomKeyTest, NegativeKeysFromManyThreadsAtOnce) {
  constexpr int kThreads = 8, kDraws = 20000;
  // The outer vector has its full size before the threads start, and each thread appends to its
  // own element alone, so the threads share no container while they draw.
  std::vector<std::vector<std::int32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[static_cast<std::size_t>(t)].push_back(NewRandomKey());
    });
  // All threads have to finish before the keys are read, and a std::thread that is still joinable
  // when destroyed would end the program.
  for (auto& t : threads) t.join();
  // With 160,000 draws from 2^31 - 1 values about six repeats are expected, since 160,000 squared
  // over twice that range is close to 6. Two threads producing the same sequence would add 20,000
  // repeats, far beyond the 100 allowed below.
  std::set<std::int32_t> distinct;
  for (const auto& keys : drawn)
    for (std::int32_t k : keys) {
      ASSERT_LE(k, -1);
      ASSERT_GE(k, -2147483647);
      distinct.insert(k);
    }
  // 160,000 draws from 2^31 values: a handful of repeats at most, unless threads share a state.
  EXPECT_GT(distinct.size(), static_cast<std::size_t>(kThreads * kDraws) - 100);
}

}  // namespace
}  // namespace stratolink::object

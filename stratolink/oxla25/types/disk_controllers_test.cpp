/*
 * Runs EnsureDisksHaveControllers on machines and configuration changes built in memory and checks
 * what it does to the change. Small builders make devices and device changes, and larger ones fill
 * whole controller families up to their limit. The first test takes a table of cases, compares the
 * error, the changed spec and the untouched device list, and writes every resulting spec into one
 * XML text that is compared with a golden file. The second gives the call many held keys and
 * checks the keys of the devices it appends. A spec must be copied before the call, because the
 * call edits it in place.
 */
#include "stratolink/oxla25/types/disk_controllers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/apitest/golden.h"
#include "platform/rtype/value.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualAHCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualBusLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualIDEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicSASController.gen.h"
#include "stratolink/oxla25/types/records/VirtualNVMEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSATAController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSCSIController.gen.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;

using Devices = rt::List<rt::Iface<VirtualDevice>>;
// This is -2147483648, the end of the key range. New keys count down, so cases near it show when a
// key no longer fits an int.
constexpr std::int32_t kSmallestKey = std::numeric_limits<std::int32_t>::min();

// With a PCI controller in the changes or on the machine, none is appended, and new disk
// controllers name this key as their ControllerKey.
rt::Iface<VirtualDevice> Pci(std::int32_t key) {
  VirtualPCIController c;
  rt::Get<VirtualDevice>(c).Key = key;
  return c;
}

// R must have VirtualController among its bases, since the bus number is set there. The caller
// picks R because the code under test tells kinds apart by exact type.
template <class R>
rt::Iface<VirtualDevice> Controller(std::int32_t key, std::int32_t bus) {
  R c;
  rt::Get<VirtualDevice>(c).Key = key;
  rt::Get<VirtualController>(c).BusNumber = bus;
  return c;
}

// A network card is neither a disk, a PCI controller nor a disk controller. Its key is still
// taken, which makes it the plainest way to block a key.
rt::Iface<VirtualDevice> Card(std::int32_t key) {
  VirtualE1000 c;
  rt::Get<VirtualDevice>(c).Key = key;
  return c;
}

// A controllerKey of 0 stands for a disk with no controller yet. Another value is kept when it
// names a known disk controller and is replaced when it does not.
rt::Iface<VirtualDevice> Disk(std::int32_t key, std::int32_t controllerKey) {
  VirtualDisk d;
  d.VirtualDevice.Key = key;
  d.VirtualDevice.ControllerKey = controllerKey;
  return d;
}

// The operation is passed as text so that cases can use "edit", "remove" or none. Changes marked
// "remove" are skipped by the call; the others count.
rt::Iface<VirtualDeviceConfigSpec> Change(std::string_view operation,
                                          rt::Iface<VirtualDevice> device) {
  VirtualDeviceConfigSpec c;
  c.Operation.value = std::string(operation);
  c.Device = std::move(device);
  return c;
}

rt::Iface<VirtualDeviceConfigSpec> Add(rt::Iface<VirtualDevice> device) {
  return Change("add", std::move(device));
}

// A slot that holds a record type with no record behind it.
template <class X, class R>
rt::Iface<X> HeldNothing() {
  // Unlike a default slot, this one has a type but its Get() is null. The code under test must
  // therefore test the pointer before it looks at the type.
  rt::Iface<X> slot;
  const rt::Opt<R> none;
  slot.SetValue(rt::TypeOf<rt::Opt<R>>(), &none);
  return slot;
}

// A controller with n disks on it.
template <class R>
void Holding(Devices& devices, std::int32_t key, std::int32_t bus, int n) {
  devices.push_back(Controller<R>(key, bus));
  // Disk keys are derived from the controller's: key 1000 gives 100000, 100001 and so on. Keep n
  // at 100 or below, or the keys run into those of the controller numbered one higher.
  for (int i = 0; i < n; ++i) devices.push_back(Disk(key * 100 + i, key));
}

// Four SCSI-family controllers on buses 0 to 3 (keys 1000 to 1003), 15 disks each.
void FullSCSI(Devices& d) {
  // A SCSI kind has 16 slots of which 15 take disks, so each of these is exactly full. Four of
  // them also reach the family limit, so a further disk must go to another family.
  Holding<ParaVirtualSCSIController>(d, 1000, 0, 15);
  Holding<VirtualBusLogicController>(d, 1001, 1, 15);
  Holding<VirtualLsiLogicController>(d, 1002, 2, 15);
  Holding<VirtualLsiLogicSASController>(d, 1003, 3, 15);
}

// Four SATA-family controllers on buses 0 to 3 (keys 2000 to 2003), 29 disks each.
void FullSATA(Devices& d) {
  // 29 is the limit for both kinds, 30 slots less one. SATA and AHCI controllers count together
  // toward the limit of 4, which is why two of each fill the family.
  Holding<VirtualSATAController>(d, 2000, 0, 29);
  Holding<VirtualSATAController>(d, 2001, 1, 29);
  Holding<VirtualAHCIController>(d, 2002, 2, 29);
  Holding<VirtualAHCIController>(d, 2003, 3, 29);
}

// The two arguments of one call. The spec is changed in place, while the devices must come back
// equal to what they were.
struct Machine {
  VirtualMachineConfigSpec spec;
  Devices devices;
};

// Two new disks on a machine whose SCSI family is full and whose one controller of kind R, on
// bus 0, holds 28 disks: the first disk fills it, the second needs a new controller.
template <class R>
void TwoDisksBesideOneOf28(Machine& m) {
  m.devices.push_back(Pci(100));
  FullSCSI(m.devices);
  Holding<R>(m.devices, 2000, 0, 28);
  // Disk -1 raises the count on controller 2000 from 28 to 29. Disk -2 then finds no room and gets
  // a new AHCI controller with key -3 on bus 1, whichever kind R is.
  m.spec.DeviceChange = {Add(Disk(-1, 0)), Add(Disk(-2, 0))};
}

// One row of the table: build fills an empty Machine, and the other fields say what the call must
// return and whether it may touch the spec.
struct CompletionCase {
  std::string name;
  std::function<void(Machine&)> build;
  std::string error{};     // "" for success
  bool unchanged = false;  // the spec stays as it was
};

// The completion of each case's spec, written by the XML encoder (keys, controller keys, bus
// numbers and type names of every device change) beside the reviewed form.
TEST(EnsureDisksHaveControllersTest, Cases) {
  const CompletionCase cases[] = {
      {"no disk",
       [](Machine& m) {
         m.spec.DeviceChange = {Add(Controller<ParaVirtualSCSIController>(-1, 0)), Add(Pci(-2))};
       },
       "", true},
      {"only removed disks, no PCI controller anywhere",
       [](Machine& m) {
         // Both changes are skipped, so the call sees no disk and returns before it would add a
         // PCI controller.
         m.spec.DeviceChange = {Change("remove", Disk(-1, 0)), Change("remove", Disk(-2, 1000))};
       },
       "", true},
      {"disk beside a para-virtual controller holding 3 disks",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 3);
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"the same without a PCI controller: one is added all the same",
       [](Machine& m) {
         // The disk fits on controller 1000, so no disk controller is made, yet a PCI controller
         // with key -2 is still appended.
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 3);
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"a disk keeps a controller holding 15 disks",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 15);
         m.spec.DeviceChange = {Add(Disk(-1, 1000))};
       },
       "", true},
      {"a disk keeps a controller holding 20 disks, edited or without operation",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<VirtualNVMEController>(m.devices, 3000, 0, 20);
         // Being full matters when a controller is searched for, not when a disk already names
         // one. Both disks stay on 3000 although 20 is over the NVMe limit of 14.
         m.spec.DeviceChange = {Change("edit", Disk(5, 3000)), Change("", Disk(6, 3000))};
       },
       "", true},
      {"a disk on an IDE controller or on no device is given another",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         m.devices.push_back(Controller<VirtualIDEController>(200, 0));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 0);
         // Key 200 belongs to a kind that is not in the table of disk controllers, and 777 to no
         // device at all. Both disks move to controller 1000.
         m.spec.DeviceChange = {Add(Disk(-1, 200)), Add(Disk(-2, 777))};
       }},
      {"15 disks on the only para-virtual controller: a new one on the next bus",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 15);
         // The smallest key in the changes is -1, so the new controller gets -2. Bus 0 is in use,
         // so it goes on bus 1.
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"4 full SCSI-family controllers: an AHCI controller on bus 0",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         FullSCSI(m.devices);
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"4 full SCSI-family and 4 full SATA-family controllers: an NVMe controller",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         FullSCSI(m.devices);
         FullSATA(m.devices);
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"an NVMe controller is full at 14 disks",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         FullSCSI(m.devices);
         FullSATA(m.devices);
         Holding<VirtualNVMEController>(m.devices, 3000, 0, 13);
         // Disk -1 is the 14th on controller 3000 and fills it. Disk -2 needs a new NVMe
         // controller, with key -3 on bus 1.
         m.spec.DeviceChange = {Add(Disk(-1, 0)), Add(Disk(-2, 0))};
       }},
      {"a SATA controller is full at 29 disks", TwoDisksBesideOneOf28<VirtualSATAController>},
      {"an AHCI controller is full at 29 disks", TwoDisksBesideOneOf28<VirtualAHCIController>},
      {"SCSI buses 0, 1 and 2 in use: bus 3",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 15);
         Holding<VirtualLsiLogicController>(m.devices, 1001, 1, 15);
         Holding<VirtualSCSIController>(m.devices, 1002, 2, 15);
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"SCSI buses 1 and 3 in use: bus 0",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<VirtualBusLogicController>(m.devices, 1000, 1, 15);
         Holding<VirtualLsiLogicSASController>(m.devices, 1001, 3, 15);
         // Bus 3 is not tracked as used; it is what is left when 0, 1 and 2 are taken. Here 0 is
         // free and is chosen first.
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"smallest key -2: PCI controller -3, para-virtual controller -4 for both disks",
       [](Machine& m) {
         m.spec.DeviceChange = {Add(Disk(-1, 0)), Add(Disk(-2, 0))};
       }},
      {"the machine's keys do not lower the new ones",
       [](Machine& m) {
         m.devices.push_back(Pci(-100));
         Holding<ParaVirtualSCSIController>(m.devices, -101, 0, 15);
         // The smallest key is taken from the changes alone, here -1, so the new controller gets
         // -2 and not a key below -101.
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"a key the machine's devices hold is not given again: a network card at -1",
       [](Machine& m) {
         m.devices.push_back(Card(-1));
         // Counting starts at -1, which the card holds. The PCI controller therefore gets -2 and
         // the disk controller -3.
         m.spec.DeviceChange = {Add(Disk(0, 0))};
       }},
      {"every key the machine holds is passed over, between new controllers too",
       [](Machine& m) {
         m.devices = {Card(-1), Card(-3),
                      Controller<VirtualIDEController>(-4, 0), Disk(-6, -4)};
         // Fifteen disks fill the first new controller and the 16th needs a second. With -1, -3,
         // -4 and -6 held, the PCI controller gets -2 and the disk controllers -5 and -7.
         for (int i = 0; i < 16; ++i) m.spec.DeviceChange.push_back(Add(Disk(0, 0)));
       }},
      {"disks on a key no controller has do not count for a new controller given that key",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 15);
         // The new controller will get key -2, which these 15 disks already name. Were they
         // counted, it would look full after its first disk and the second would get a controller
         // of its own.
         for (int i = 0; i < 15; ++i) m.devices.push_back(Disk(500 + i, -2));
         m.spec.DeviceChange = {Add(Disk(-1, 0)), Add(Disk(-1, 0))};
       }},
      {"an NVMe controller among the changes takes the disks before one is made",
       [](Machine& m) {
         // All changes are read before any disk is placed, so even the disk listed ahead of the
         // controller can use it. The appended PCI controller gets -8, one below the smallest key.
         m.spec.DeviceChange = {Add(Disk(-1, 0)), Add(Controller<VirtualNVMEController>(-7, 1)),
                                Add(Disk(-2, 0))};
       }},
      {"an edited controller that the machine has too counts twice toward 4",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 15);
         Holding<VirtualBusLogicController>(m.devices, 1001, 1, 15);
         Holding<VirtualLsiLogicController>(m.devices, 1002, 2, 15);
         // Key 1000 is recorded from the changes and again from the machine. With 1001 and 1002
         // that makes 4 SCSI controllers, all full, so the disk gets an AHCI controller.
         m.spec.DeviceChange = {Change("edit", Controller<ParaVirtualSCSIController>(1000, 0)),
                                Add(Disk(-1, 0))};
       }},
      {"a removed controller still counts from the machine's devices",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 2);
         m.spec.DeviceChange = {Change("remove", Controller<ParaVirtualSCSIController>(1000, 0)),
                                Add(Disk(-1, 0))};
       }},
      {"exact types: a para-virtual controller is searched before a plain SCSI one",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<VirtualSCSIController>(m.devices, 1000, 0, 0);
         Holding<ParaVirtualSCSIController>(m.devices, 1001, 1, 0);
         // The search goes by kind before list order, so the disk gets 1001 although 1000 stands
         // first and has room.
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"exact types: a SATA controller is searched before an AHCI one",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         FullSCSI(m.devices);
         Holding<VirtualAHCIController>(m.devices, 2000, 0, 0);
         Holding<VirtualSATAController>(m.devices, 2001, 1, 0);
         m.spec.DeviceChange = {Add(Disk(-1, 0))};
       }},
      {"no controllers available: what was done before stays",
       [](Machine& m) {
         FullSCSI(m.devices);
         FullSATA(m.devices);
         Holding<VirtualNVMEController>(m.devices, 3000, 0, 14);
         Holding<VirtualNVMEController>(m.devices, 3001, 1, 14);
         Holding<VirtualNVMEController>(m.devices, 3002, 2, 14);
         Holding<VirtualNVMEController>(m.devices, 3003, 3, 13);
         // Disk -1 takes the last place on 3003. Disk -2 finds none, which ends the loop, so disk
         // -3 is never tried. The first disk's new key and the added PCI controller remain in the
         // spec.
         m.spec.DeviceChange = {Add(Disk(-1, 0)), Add(Disk(-2, 0)), Add(Disk(-3, 0))};
       },
       "no controllers available"},
      {"no controllers available after a new controller was added",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         FullSCSI(m.devices);
         FullSATA(m.devices);
         Holding<VirtualNVMEController>(m.devices, 3000, 0, 14);
         Holding<VirtualNVMEController>(m.devices, 3001, 1, 14);
         Holding<VirtualNVMEController>(m.devices, 3002, 2, 14);
         // The smallest key is -15, so the new NVMe controller gets -16, on bus 3. It takes 14
         // disks and the 15th fails.
         for (int i = 1; i <= 15; ++i) m.spec.DeviceChange.push_back(Add(Disk(-i, 0)));
       },
       "no controllers available"},
      {"absent entries and devices are skipped",
       [](Machine& m) {
         m.devices = {rt::Iface<VirtualDevice>(),
                      HeldNothing<VirtualDevice, VirtualPCIController>(), Pci(100)};
         // Each way to be empty appears once: no change, a typed change without a record, no
         // device, and a typed device without a record. Only the last disk is to be handled.
         m.spec.DeviceChange = {rt::Iface<VirtualDeviceConfigSpec>(),
                                HeldNothing<VirtualDeviceConfigSpec, VirtualDeviceConfigSpec>(),
                                Add(rt::Iface<VirtualDevice>()),
                                Add(HeldNothing<VirtualDevice, VirtualDisk>()), Add(Disk(-1, 0))};
       }},
      {"a change of a record extending the device change counts",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 1);
         // The device change is a base of this record here, so the call must reach it through that
         // base and still give the disk controller 1000.
         VirtualDiskConfigSpec c;
         c.VirtualDeviceConfigSpec.Operation.value = "add";
         c.VirtualDeviceConfigSpec.Device = Disk(-1, 0);
         m.spec.DeviceChange = {c};
       }},
      {"keys below the smallest int: refused before any change",
       [](Machine& m) { m.spec.DeviceChange = {Add(Disk(kSmallestKey + 1, 0))}; },
       "no device keys left below -2147483647 for the controllers to add", true},
      {"the PCI controller's key alone below the smallest int: refused",
       [](Machine& m) {
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 0);
         m.spec.DeviceChange = {Add(Disk(kSmallestKey, 0))};
       },
       "no device keys left below -2147483648 for the controllers to add", true},
      {"the smallest int given as a key",
       [](Machine& m) {
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 0);
         // Controller 1000 has room, so the one key needed is the PCI controller's, and
         // -2147483648 still fits.
         m.spec.DeviceChange = {Add(Disk(kSmallestKey + 1, 0))};
       }},
      {"no key to give: the smallest key is no fault",
       [](Machine& m) {
         m.devices.push_back(Pci(100));
         Holding<ParaVirtualSCSIController>(m.devices, 1000, 0, 0);
         // A PCI controller and a free slot both exist, so no new key is given and the range check
         // has nothing to refuse.
         m.spec.DeviceChange = {Add(Disk(kSmallestKey, 0))};
       }},
  };

  // All cases go into one document, so adding, renaming or moving a case changes the golden file.
  std::string got = "<cases>\n";
  for (const auto& c : cases) {
    Machine m;
    c.build(m);
    const VirtualMachineConfigSpec before = m.spec;
    const Devices devicesBefore = m.devices;
    auto st = EnsureDisksHaveControllers(m.spec, m.devices);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
    // This checks both ways: a case not marked unchanged fails if the call leaves its spec as it
    // was.
    EXPECT_EQ(m.spec == before, c.unchanged) << c.name;
    EXPECT_TRUE(m.devices == devicesBefore) << c.name;
    // Names and errors are put into the XML attributes as they are, so they must not contain a
    // double quote, an ampersand or a less-than sign.
    got += "<case name=\"" + c.name + "\"" + (c.error.empty() ? "" : " error=\"" + c.error + "\"") +
           ">\n";
    xml::Encoder e(got);
    e.Indent("  ", "  ");
    ASSERT_TRUE(e.Encode(m.spec)) << c.name;
    got += "\n</case>\n";
    // A completed spec is complete: a second call (a retried reconfiguration) adds nothing.
    if (st) {
      // This is limited to successful calls, since after a failure some disks may still lack a
      // controller. After success each disk names a known one and a PCI controller is present.
      const VirtualMachineConfigSpec once = m.spec;
      EXPECT_TRUE(EnsureDisksHaveControllers(m.spec, m.devices)) << c.name;
      EXPECT_TRUE(m.spec == once) << c.name << ": completed twice";
    }
  }
  got += "</cases>\n";

  const std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/disk_controllers.golden.xml";
  EXPECT_EQ(::pkg::api::apitest::CompareGolden(path, got), "")
      << "rerun with OZV_UPDATE_GOLDEN=1 after review";
  // The golden file is also parsed by xmllint, which has to be installed where the test runs.
  // Equal text alone would not show that the XML is well formed.
  auto lint = platform::testing::RunShell("xmllint --noout " + path);
  EXPECT_EQ(lint.status, 0) << lint.output;
}

// Whatever keys a machine's devices and the changes hold, the devices a completion adds have
// negative keys, each its own, none held by another device; or, when no key is left, the
// completion is refused and the spec left as it was.
TEST(EnsureDisksHaveControllersTest, NewKeysAreFreeAndNegative) {
  // Both ends are included. The counter is 64 bits wide, so stepping past the last key cannot
  // overflow whatever int range is asked for.
  const auto range = [](std::int64_t from, std::int64_t to) {
    std::vector<std::int32_t> out;
    for (std::int64_t k = from; k <= to; ++k) out.push_back(static_cast<std::int32_t>(k));
    return out;
  };
  // The seed is fixed so that a failing run can be repeated with the same library.
  std::mt19937 gen(102);
  // Keys from the whole negative range rarely touch the new ones, while those from -60 to -1 lie
  // just where the countdown from 0 begins.
  std::uniform_int_distribution<std::int32_t> any(kSmallestKey, -1), near(-60, -1);
  std::vector<std::int32_t> spread, close;
  for (int i = 0; i < 3000; ++i) spread.push_back(any(gen));
  for (int i = 0; i < 40; ++i) close.push_back(near(gen));
  const struct {
    std::string name;
    std::vector<std::int32_t> held;  // keys of the machine's devices
    std::int32_t change_key;         // the key of each of the 40 new disks
    bool refused = false;
  } cases[] = {
      {"no keys", {}, 0},
      {"-1 to -200", range(-200, -1), 0},
      {"-1 to -200 but -77", [&] { auto k = range(-200, -78); auto b = range(-76, -1); k.insert(k.end(), b.begin(), b.end()); return k; }(), 0},
      {"random, spread", spread, 0},
      {"random, close below the changes", close, 0},
      {"the same keys many times", [&] { std::vector<std::int32_t> k; for (int i = 0; i < 5; ++i) k.insert(k.end(), close.begin(), close.end()); return k; }(), 0},
      {"the changes low, the machine's keys below them", range(-1'000'050, -1'000'001), -1'000'000},
      {"the lowest keys, the changes just above", range(kSmallestKey, kSmallestKey + 99), kSmallestKey + 200},
      {"the lowest keys all held below the changes", range(kSmallestKey, kSmallestKey + 99), kSmallestKey + 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Held keys alternate between disks and cards, to show that a key is avoided whatever kind of
    // device has it. No controller has key 1000, so those disks fill no slot.
    for (std::size_t i = 0; i < c.held.size(); ++i)
      m.devices.push_back(i % 2 ? Card(c.held[i]) : Disk(c.held[i], 1000));
    // Forty disks need three para-virtual controllers, holding 15, 15 and 10. With the PCI
    // controller that makes four new keys in each case that succeeds.
    for (int i = 0; i < 40; ++i) m.spec.DeviceChange.push_back(Add(Disk(c.change_key, 0)));
    const VirtualMachineConfigSpec before = m.spec;
    auto st = EnsureDisksHaveControllers(m.spec, m.devices);
    if (c.refused) {
      EXPECT_FALSE(st);
      EXPECT_TRUE(m.spec == before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Without this, the loop below could pass by having nothing to check.
    ASSERT_GT(m.spec.DeviceChange.size(), before.DeviceChange.size()) << "a PCI controller and disk controllers";
    // The set drops repeated held keys, so a later failed insert means that a new key clashes.
    std::set<std::int32_t> taken(c.held.begin(), c.held.end());
    taken.insert(c.change_key);
    // New changes are appended behind the existing ones, so the old size is the index of the first
    // added device.
    for (std::size_t i = before.DeviceChange.size(); i < m.spec.DeviceChange.size(); ++i) {
      const std::int32_t key = m.spec.DeviceChange[i].Get()->Device.Get()->Key;
      EXPECT_LT(key, 0);
      EXPECT_LT(key, c.change_key);
      // The insert fails both for a key held before the call and for one given to an earlier new
      // device, so one check covers both.
      EXPECT_TRUE(taken.insert(key).second) << "key " << key << " given twice or held";
    }
  }
}

}  // namespace
}  // namespace stratolink::oxla25::types

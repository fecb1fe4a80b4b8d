// Controllers, keys and unit numbers of new devices.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "stratolink/object/device_list.h"
#include "stratolink/object/random.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualAHCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualBusLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCard.gen.h"
#include "stratolink/oxla25/types/records/VirtualIDEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicSASController.gen.h"
#include "stratolink/oxla25/types/records/VirtualNVMEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSATAController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSCSISharing.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {

namespace rt = ::platform::rtype;
namespace errors = ::platform::errors;

namespace {

// Names of SCSI controller kinds that differ from their type labels.
constexpr std::pair<std::string_view, std::string_view> kScsiTypeAliases[] = {
    {"lsilogicsas", "lsilogic-sas"}};

// Returns a view into the constant table, so the result outlives the name passed in. An empty view
// means the name has no alias, and CreateSCSIController tests for that before comparing.
std::string_view ScsiTypeAlias(std::string_view name) {
  for (const auto& [from, to] : kScsiTypeAliases)
    if (from == name) return to;
  return {};
}

// The buses of each controller family, in the order they are handed out.
constexpr std::array<std::int32_t, 4> kScsiBusChoices = {0, 1, 2, 3};
constexpr std::array<std::int32_t, 4> kNvmeBusChoices = {0, 1, 2, 3};
constexpr std::array<std::int32_t, 4> kSataBusChoices = {0, 1, 2, 3};

// Unit numbers 0 to 29 on every controller.
constexpr int kUnitSlots = 30;

// Whether a controller still has room for a device, by the number of device keys it lists.
bool HasRoom(const ControllerRef& c) {
  // The count comes from the controller's own key list, which AssignController extends, and not
  // from a search of the device list. An IDE controller that lists two keys is full, while a
  // controller outside the four families below has no limit.
  const std::size_t n = c->Device.size();
  if (c.Is<oxtypes::VirtualNVMEController>()) return n < 8;
  if (c.Is<oxtypes::VirtualIDEController>()) return n < 2;
  if (c.Is<oxtypes::VirtualSCSIController>()) return n < 15;
  if (c.Is<oxtypes::VirtualSATAController>()) return n < 30;
  return true;
}

}  // namespace

// The find step of one controller family: by name, or the first with room (for SATA, the first
// SATA or AHCI controller, then the first AHCI one).
template <class K>
errors::Result<Ref<K>> VirtualDeviceList::FindController(std::string_view name,
                                                         std::string_view wrong_kind,
                                                         std::string_view none) const {
  // A given name goes straight to FindNamed; HasRoom is consulted only on the unnamed path,
  // through PickController.
  if (!name.empty()) return FindNamed<K>(name, wrong_kind);
  ControllerRef c = PickController(K::rtype_());
  // The second search is compiled in for the SATA instantiation alone, and runs when the first one
  // gave an empty reference.
  if constexpr (std::is_same_v<K, oxtypes::VirtualSATAController>)
    if (!c) c = PickController(oxtypes::VirtualAHCIController::rtype_());
  if (!c) return errors::Fail(errors::New(std::string(none)));
  return c.To<K>();
}

// The result is never 0, because AssignController reads a key of 0 as "no key yet". No device list
// is consulted here, so a caller that needs a key unused in its list goes through NewFreeRandomKey
// or checks for itself.
std::int32_t NewRandomKey() {
  const std::int32_t n = RandomInt31();
  return n == 0 ? -1 : -n;
}

// Takes one less than the lowest key held, starting from -200, so an empty list gives -201 and
// keys 1000, -201 and -205 give -206. Keys above -200 have no influence. The key is not reserved:
// until a device holding it joins the list, a second call returns the same value.
errors::Result<std::int32_t> VirtualDeviceList::NewKey() const {
  std::int32_t key = -200;
  for (const DeviceRef& d : devices_) key = std::min(key, d->Key);
  // Subtracting 1 from the smallest 32-bit value would overflow, so that one case goes on to the
  // search for a gap.
  if (key > std::numeric_limits<std::int32_t>::min()) return key - 1;
  // Nothing is below the lowest key: the first key from -201 down that no device holds.
  std::vector<std::int32_t> held;
  for (const DeviceRef& d : devices_)
    if (d->Key <= -201) held.push_back(d->Key);
  // Descending order without duplicates lets the loop below step through the held keys and the
  // candidates together; a repeated key would look like a gap.
  std::sort(held.begin(), held.end(), std::greater<>());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  // Held in 64 bits so that it can step one below the 32-bit minimum, which is how the check after
  // the loop sees that no key is left. With -201, -202 and the minimum held, it stops at -203.
  std::int64_t free = -201;
  for (std::int32_t k : held) {
    if (k != free) break;
    --free;
  }
  if (free < std::numeric_limits<std::int32_t>::min())
    return errors::Fail(errors::New("no device key left: every key from -201 down is held"));
  return static_cast<std::int32_t>(free);
}

// Draws again until no device in the list has the key, scanning the whole list for each draw. As
// with NewKey, nothing is reserved until the device is added to the list.
std::int32_t VirtualDeviceList::NewFreeRandomKey() const {
  for (;;) {
    const std::int32_t key = NewRandomKey();
    if (std::none_of(devices_.begin(), devices_.end(), [&](const DeviceRef& d) { return d->Key == key; })) return key;
  }
}

// Sorts the bus numbers in use and compares them with the choices position by position; the first
// mismatch is the bus to hand out. With 0, 1 and 3 in use, position 2 compares choice 2 with 3 and
// returns 2. The choices must be in ascending order for this to work. Returns -1 when all n
// choices are matched.
std::int32_t VirtualDeviceList::NewBusNumber(rt::Type family, const std::int32_t* choices,
                                             std::size_t n) const {
  std::vector<std::int32_t> used;
  for (const DeviceRef& d : SelectByType(family)) {
    const ControllerRef c = d.To<oxtypes::VirtualController>();
    // Negative numbers mean no bus was assigned, as in the -1 set by SCSIControllerTypes; keeping
    // them would shift the positions compared below.
    if (c && c->BusNumber >= 0) used.push_back(c->BusNumber);
  }
  std::sort(used.begin(), used.end());
  // The size test comes first, so used[k] is not read past its end. With no bus in use, the first
  // choice is returned at once.
  for (std::size_t k = 0; k < n; ++k)
    if (k == used.size() || choices[k] != used[k]) return choices[k];
  return -1;
}

std::int32_t VirtualDeviceList::NewSCSIBusNumber() const {
  return NewBusNumber(oxtypes::VirtualSCSIController::rtype_(), kScsiBusChoices.data(),
                      kScsiBusChoices.size());
}

std::int32_t VirtualDeviceList::NewNVMEBusNumber() const {
  return NewBusNumber(oxtypes::VirtualNVMEController::rtype_(), kNvmeBusChoices.data(),
                      kNvmeBusChoices.size());
}

std::int32_t VirtualDeviceList::NewSATABusNumber() const {
  return NewBusNumber(oxtypes::VirtualSATAController::rtype_(), kSataBusChoices.data(),
                      kSataBusChoices.size());
}

// List order decides which controller wins when several have room. An empty reference means there
// is none, and the callers turn that into their own error.
ControllerRef VirtualDeviceList::PickController(rt::Type kind) const {
  for (const DeviceRef& d : SelectByType(kind)) {
    const ControllerRef c = d.To<oxtypes::VirtualController>();
    if (c && HasRoom(c)) return c;
  }
  return {};
}

// Marks the units already in use on this controller and returns the lowest free one, or -1 when
// all the slots are taken. The controller must not be null. Units come from the devices in this
// list, so a device assigned earlier but not yet added does not count, and the next one would get
// the same unit.
std::int32_t VirtualDeviceList::NewUnitNumber(const ControllerRef& controller, int reserved) const {
  std::bitset<kUnitSlots> taken;
  // Units outside the slots are left alone: they neither fail nor take another slot.
  const auto take = [&](std::int64_t unit) {
    if (unit >= 0 && unit < kUnitSlots) taken.set(static_cast<std::size_t>(unit));
  };
  // Blocks units 0 to reserved - 1. With 7 reserved, the first unit handed out is 7, or 9 if 7 and
  // 8 are already held.
  for (int u = 0; u < reserved; ++u) take(u);
  // A SCSI controller occupies a unit on its own bus. With its unit at 7 and disks on 0 to 6, the
  // next disk gets 8.
  if (const auto scsi = controller.To<oxtypes::VirtualSCSIController>())
    take(scsi->ScsiCtlrUnitNumber);
  const std::int32_t key = controller->VirtualDevice.Key;
  for (const DeviceRef& d : devices_)
    if (d->ControllerKey == key && d->UnitNumber) take(*d->UnitNumber);
  for (int u = 0; u < kUnitSlots; ++u)
    if (!taken.test(static_cast<std::size_t>(u))) return u;
  return -1;
}

// Links the two objects in both directions: the device receives the controller's key and a unit,
// and the controller's key list receives the device's key. It changes the objects behind the
// references, not this list, which is why it can be const. If either reference is null, nothing
// happens.
void VirtualDeviceList::AssignController(const DeviceRef& device,
                                         const ControllerRef& controller) const {
  if (!device || !controller) return;
  device->ControllerKey = controller->VirtualDevice.Key;
  // Network cards start at unit 7; other devices start at 0.
  const int reserved = device.Is<oxtypes::VirtualEthernetCard>() ? 7 : 0;
  device->UnitNumber = NewUnitNumber(controller, reserved);
  // Must come before the push below, so that the controller records the final key and not 0. A key
  // that is already set is kept.
  if (device->Key == 0) device->Key = NewFreeRandomKey();
  controller->Device.push_back(device->Key);
}

// Builds fresh objects on each call, so CreateSCSIController can fill one in and hand it out
// without affecting later calls. The order matters: the first entry is the default kind.
VirtualDeviceList SCSIControllerTypes() {
  const auto make = [](auto controller) {
    oxtypes::VirtualSCSIController& scsi = rt::Get<oxtypes::VirtualSCSIController>(controller);
    scsi.SharedBus.value = std::string(oxtypes::VirtualSCSISharingNoSharing);
    // Marks the bus as unassigned; NewBusNumber skips negative values.
    scsi.VirtualController.BusNumber = -1;
    return DeviceRef(Ref<oxtypes::VirtualSCSIController>::New(std::move(controller)));
  };
  return VirtualDeviceList{
      make(oxtypes::VirtualLsiLogicController{}), make(oxtypes::VirtualBusLogicController{}),
      make(oxtypes::ParaVirtualSCSIController{}), make(oxtypes::VirtualLsiLogicSASController{})};
}

// Picks the template whose type label matches, fills in key, bus and controller unit, and returns
// that same object. The new controller is not added to this list.
errors::Result<DeviceRef> VirtualDeviceList::CreateSCSIController(std::string_view name) const {
  const VirtualDeviceList kinds = SCSIControllerTypes();
  std::string wanted(name);
  if (wanted.empty() || wanted == "scsi") wanted = Type(kinds[0]);
  if (wanted == "virtualscsi") wanted = "pvscsi";
  // A name with an alias matches under either spelling: "lsilogicsas" is accepted for a kind
  // labelled "lsilogicsas" or "lsilogic-sas".
  const std::string_view alias = ScsiTypeAlias(wanted);
  for (const DeviceRef& kind : kinds) {
    const std::string t = Type(kind);
    if (t != wanted && (alias.empty() || t != alias)) continue;
    // Refers to the same object as kind, so the fields written through it are part of what is
    // returned.
    auto scsi = kind.To<oxtypes::VirtualSCSIController>();
    auto key = NewKey();
    if (!key) return errors::Fail(std::move(key.error()));
    scsi->VirtualController.BusNumber = NewSCSIBusNumber();
    kind->Key = *key;
    // NewUnitNumber reads this field and keeps the unit away from attached devices.
    scsi->ScsiCtlrUnitNumber = 7;
    return kind;
  }
  return errors::Fail(errors::Errorf("unknown SCSI controller type '{}'", wanted));
}

// Sets just the key; the bus number keeps the record's initial value.
errors::Result<DeviceRef> VirtualDeviceList::CreateIDEController() const {
  auto key = NewKey();
  if (!key) return errors::Fail(std::move(key.error()));
  oxtypes::VirtualIDEController ide;
  ide.VirtualController.VirtualDevice.Key = *key;
  return DeviceRef(Ref<oxtypes::VirtualIDEController>::New(std::move(ide)));
}

errors::Result<DeviceRef> VirtualDeviceList::CreateNVMEController() const {
  auto key = NewKey();
  if (!key) return errors::Fail(std::move(key.error()));
  oxtypes::VirtualNVMEController nvme;
  nvme.VirtualController.BusNumber = NewNVMEBusNumber();
  nvme.VirtualController.VirtualDevice.Key = *key;
  return DeviceRef(Ref<oxtypes::VirtualNVMEController>::New(std::move(nvme)));
}

// The object made is an AHCI controller, numbered among the SATA family. The bus is settled first,
// and a result of -1 from NewSATABusNumber becomes an error before a key is looked for.
errors::Result<DeviceRef> VirtualDeviceList::CreateSATAController() const {
  oxtypes::VirtualAHCIController ahci;
  auto& controller = rt::Get<oxtypes::VirtualController>(ahci);
  controller.BusNumber = NewSATABusNumber();
  if (controller.BusNumber == -1) return errors::Fail(errors::New("no bus numbers available"));
  auto key = NewKey();
  if (!key) return errors::Fail(std::move(key.error()));
  controller.VirtualDevice.Key = *key;
  return DeviceRef(Ref<oxtypes::VirtualAHCIController>::New(std::move(ahci)));
}

errors::Result<Ref<oxtypes::VirtualIDEController>> VirtualDeviceList::FindIDEController(
    std::string_view name) const {
  return FindController<oxtypes::VirtualIDEController>(name, "is not an IDE controller",
                                                       "no available IDE controller");
}

errors::Result<Ref<oxtypes::VirtualSCSIController>> VirtualDeviceList::FindSCSIController(
    std::string_view name) const {
  return FindController<oxtypes::VirtualSCSIController>(name, "is not an SCSI controller",
                                                        "no available SCSI controller");
}

errors::Result<Ref<oxtypes::VirtualNVMEController>> VirtualDeviceList::FindNVMEController(
    std::string_view name) const {
  return FindController<oxtypes::VirtualNVMEController>(name, "is not an NVME controller",
                                                        "no available NVME controller");
}

errors::Result<ControllerRef> VirtualDeviceList::FindSATAController(std::string_view name) const {
  auto c = FindController<oxtypes::VirtualSATAController>(name, "is not a SATA or AHCI controller",
                                                          "no available SATA or AHCI controller");
  if (!c) return errors::Fail(c.error());
  return ControllerRef(*c);
}

// The four family words and the empty name select the first controller with room, empty meaning
// SCSI. They are tested before the lookup by name, so a device named "ide" is not reachable by
// that name here.
errors::Result<ControllerRef> VirtualDeviceList::FindDiskController(std::string_view name) const {
  // The finders return different reference types; this converts each result to the common
  // controller reference and passes an error through unchanged.
  const auto widen = [](auto found) -> errors::Result<ControllerRef> {
    if (!found) return errors::Fail(found.error());
    return ControllerRef(*found);
  };
  if (name == "ide") return widen(FindIDEController(""));
  if (name == "scsi" || name.empty()) return widen(FindSCSIController(""));
  if (name == "nvme") return widen(FindNVMEController(""));
  if (name == "sata") return FindSATAController("");
  // A device that is found but is not a controller converts to an empty reference and ends in the
  // error below.
  if (ControllerRef c = Find(name).To<oxtypes::VirtualController>()) return c;
  return errors::Fail(errors::Errorf("{} is not a valid controller", name));
}

}  // namespace stratolink::object

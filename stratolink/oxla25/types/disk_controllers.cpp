#include "stratolink/oxla25/types/disk_controllers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "stratolink/oxla25/types/device_change.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualAHCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualBusLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicController.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicSASController.gen.h"
#include "stratolink/oxla25/types/records/VirtualNVMEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualNVMEControllerSharing.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSATAController.gen.h"

namespace stratolink::oxla25::types {

namespace {

namespace rtype = ::platform::rtype;

// The controller kinds that take disks, in the order a free slot is searched for.
enum DiskControllerFamily : int {
  kParaVirtualSCSI,
  kBusLogic,
  kLsiLogic,
  kLsiLogicSAS,
  kPlainSCSI,
  kSATA,
  kAHCI,
  kNVME,
  kDiskControllerFamilies,
};

enum BusNumberSet : int { kSCSIBusNumbers, kSATABusNumbers, kNVMEBusNumbers, kBusNumberSets };

template <class R>
const VirtualController& ControllerPart(const VirtualDevice* held) {
  // A held record starts with its chain of bases: the device is the record's first bytes.
  return rtype::Get<VirtualController>(*static_cast<const R*>(static_cast<const void*>(held)));
}

struct DiskControllerKind {
  rtype::Type (*type)();
  BusNumberSet buses;
  std::size_t slots;
  const VirtualController& (*controller)(const VirtualDevice*);
};

constexpr DiskControllerKind kDiskControllerKinds[kDiskControllerFamilies] = {
    {&ParaVirtualSCSIController::rtype_, kSCSIBusNumbers, 16,
     &ControllerPart<ParaVirtualSCSIController>},
    {&VirtualBusLogicController::rtype_, kSCSIBusNumbers, 16,
     &ControllerPart<VirtualBusLogicController>},
    {&VirtualLsiLogicController::rtype_, kSCSIBusNumbers, 16,
     &ControllerPart<VirtualLsiLogicController>},
    {&VirtualLsiLogicSASController::rtype_, kSCSIBusNumbers, 16,
     &ControllerPart<VirtualLsiLogicSASController>},
    {&VirtualSCSIController::rtype_, kSCSIBusNumbers, 16, &ControllerPart<VirtualSCSIController>},
    {&VirtualSATAController::rtype_, kSATABusNumbers, 30, &ControllerPart<VirtualSATAController>},
    {&VirtualAHCIController::rtype_, kSATABusNumbers, 30, &ControllerPart<VirtualAHCIController>},
    {&VirtualNVMEController::rtype_, kNVMEBusNumbers, 15, &ControllerPart<VirtualNVMEController>},
};

// At most 4 controllers of each of the SCSI, SATA and NVMe families: the most keys one call gives
// to new controllers.
constexpr int kMostNewControllers = 3 * 4;

// Which of the bus numbers 0, 1 and 2 a family uses.
struct ensureDiskControllerBusNumbers {
  std::array<bool, 3> used{};
  void set(std::int32_t n) {
    if (n >= 0 && n <= 2) used[static_cast<std::size_t>(n)] = true;
  }
  std::int32_t free() const {
    for (std::int32_t n = 0; n < 3; ++n)
      if (!used[static_cast<std::size_t>(n)]) return n;
    return 3;
  }
};

enum class DeviceRole { kAbsent, kOther, kPCI, kDisk, kController };

struct ClassifiedDevice {
  DeviceRole role = DeviceRole::kAbsent;
  int family = -1;
  VirtualDevice* device = nullptr;
};

// A device by its held record's own type, not by the bases it has.
ClassifiedDevice Classify(const rtype::Iface<VirtualDevice>& slot) {
  VirtualDevice* d = slot.Get();
  if (!d) return {};
  const rtype::Type t = slot.type().Elem();
  if (t == VirtualDisk::rtype_()) return {DeviceRole::kDisk, -1, d};
  if (t == VirtualPCIController::rtype_()) return {DeviceRole::kPCI, -1, d};
  for (int f = 0; f < kDiskControllerFamilies; ++f)
    if (t == kDiskControllerKinds[f].type()) return {DeviceRole::kController, f, d};
  return {DeviceRole::kOther, -1, d};
}

// A key that a controller or a disk names, and what the call has recorded under it.
struct KeySlot {
  std::int64_t key = 0;
  int family = -1;  // of the controller recorded under the key; -1 for none
  std::size_t attached = 0;
};

// The working record of one call. Every key it will see is known when it is made (the keys of
// the walked controllers and disks and those new controllers may take), so a key is found by a
// binary search of a sorted array, whatever keys a server sends.
class ensureDiskControllerData {
 public:
  explicit ensureDiskControllerData(std::vector<std::int64_t> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    slots_.reserve(keys.size());
    for (std::int64_t k : keys) slots_.push_back(KeySlot{k});
  }

  // Records a controller: the key's entry, the family list and the family's bus numbers.
  void add(int family, std::int64_t key, std::int32_t busNumber) {
    const std::size_t i = at(key);
    slots_[i].family = family;
    lists_[static_cast<std::size_t>(family)].push_back(i);
    buses_[kDiskControllerKinds[family].buses].set(busNumber);
  }
  void attach(std::int64_t key) { ++slots_[at(key)].attached; }
  bool exists(std::int64_t key) const {
    auto it = std::lower_bound(slots_.begin(), slots_.end(), key,
                               [](const KeySlot& s, std::int64_t k) { return s.key < k; });
    return it != slots_.end() && it->key == key && it->family >= 0;
  }
  // Disks counted for keys that are no controller's count for none.
  void validateAttachments() {
    for (KeySlot& s : slots_)
      if (s.family < 0) s.attached = 0;
  }
  std::size_t numSCSIControllers() const {
    return lists_[kParaVirtualSCSI].size() + lists_[kBusLogic].size() + lists_[kLsiLogic].size() +
           lists_[kLsiLogicSAS].size() + lists_[kPlainSCSI].size();
  }
  std::size_t numSATAControllers() const { return lists_[kSATA].size() + lists_[kAHCI].size(); }
  std::size_t numNVMEControllers() const { return lists_[kNVME].size(); }
  std::int32_t freeBusNumber(BusNumberSet set) const { return buses_[set].free(); }

  // ensureDiskControllerFind: the first controller, family by family in list order, with room
  // for a disk. Disks are only ever added, so a full controller stays full and each list is
  // searched on from where the last search stopped. A new key may have been named before (by a
  // disk, as the key of a controller that is not there) but was no controller's, and a controller
  // is made only after every list was searched to its end.
  std::optional<std::int64_t> find() {
    for (std::size_t f = 0; f < lists_.size(); ++f) {
      const std::vector<std::size_t>& list = lists_[f];
      std::size_t& c = cursor_[f];
      while (c < list.size() && !hasFreeSlot(list[c])) ++c;
      if (c < list.size()) return slots_[list[c]].key;
    }
    return std::nullopt;
  }

 private:
  std::size_t at(std::int64_t key) const {
    auto it = std::lower_bound(slots_.begin(), slots_.end(), key,
                               [](const KeySlot& s, std::int64_t k) { return s.key < k; });
    return static_cast<std::size_t>(it - slots_.begin());
  }
  bool hasFreeSlot(std::size_t i) const {
    const KeySlot& s = slots_[i];
    return s.family >= 0 && s.attached < kDiskControllerKinds[s.family].slots - 1;
  }

  std::vector<KeySlot> slots_;
  std::array<std::vector<std::size_t>, kDiskControllerFamilies> lists_;
  std::array<std::size_t, kDiskControllerFamilies> cursor_{};
  std::array<ensureDiskControllerBusNumbers, kBusNumberSets> buses_{};
};

rtype::Iface<VirtualDevice> NewDiskController(int family, std::int32_t key, std::int32_t pciKey,
                                              std::int32_t bus) {
  auto place = [&](VirtualController& c) {
    c.BusNumber = bus;
    c.VirtualDevice.Key = key;
    c.VirtualDevice.ControllerKey = pciKey;
  };
  if (family == kParaVirtualSCSI) {
    ParaVirtualSCSIController c;
    VirtualSCSIController& scsi = c.VirtualSCSIController;
    place(scsi.VirtualController);
    scsi.HotAddRemove = NewBool(true);
    scsi.SharedBus.value = VirtualSCSISharingNoSharing;
    return c;
  }
  if (family == kAHCI) {
    VirtualAHCIController c;
    place(c.VirtualSATAController.VirtualController);
    return c;
  }
  VirtualNVMEController c;
  place(c.VirtualController);
  c.SharedBus = VirtualNVMEControllerSharingNoSharing;
  return c;
}

}  // namespace

::platform::errors::Status EnsureDisksHaveControllers(
    VirtualMachineConfigSpec& spec, const rtype::List<rtype::Iface<VirtualDevice>>& devices) {
  struct Recorded {
    int family;
    std::int64_t key;
    std::int32_t bus;
  };
  std::vector<Recorded> controllers;
  std::vector<std::int64_t> attached;
  std::vector<VirtualDevice*> disks;
  std::optional<std::int32_t> pciKey;
  std::int32_t minKey = 0;

  for (const auto& change : spec.DeviceChange) {
    const VirtualDeviceConfigSpec* c = change.Get();
    if (!c || c->Operation.value == VirtualDeviceConfigSpecOperationRemove) continue;
    const ClassifiedDevice d = Classify(c->Device);
    if (d.role == DeviceRole::kAbsent) continue;
    if (d.role == DeviceRole::kPCI) pciKey = d.device->Key;
    if (d.role == DeviceRole::kController)
      controllers.push_back(
          {d.family, d.device->Key, kDiskControllerKinds[d.family].controller(d.device).BusNumber});
    if (d.role == DeviceRole::kDisk) {
      disks.push_back(d.device);
      if (d.device->ControllerKey != 0) attached.push_back(d.device->ControllerKey);
    }
    minKey = std::min(minKey, d.device->Key);
  }
  if (disks.empty()) return {};

  // The machine's devices count too, but give no lower keys; no new key is one they hold.
  std::vector<std::int32_t> held;
  held.reserve(devices.size());
  for (const auto& slot : devices) {
    const ClassifiedDevice d = Classify(slot);
    if (d.role != DeviceRole::kAbsent) held.push_back(d.device->Key);
    if (d.role == DeviceRole::kPCI) pciKey = d.device->Key;
    if (d.role == DeviceRole::kController)
      controllers.push_back(
          {d.family, d.device->Key, kDiskControllerKinds[d.family].controller(d.device).BusNumber});
    if (d.role == DeviceRole::kDisk) attached.push_back(d.device->ControllerKey);
  }

  // Keys are worked out wide, counting down from below the device changes' keys past those the
  // machine's devices hold, and given only once all fit an int.
  std::sort(held.begin(), held.end());
  std::int64_t next = std::int64_t{minKey} - 1;
  const auto take = [&] {
    while (next >= std::numeric_limits<std::int32_t>::min() &&
           std::binary_search(held.begin(), held.end(), static_cast<std::int32_t>(next)))
      --next;
    return next--;
  };
  const bool newPCI = !pciKey;
  const std::int64_t pci = newPCI ? take() : *pciKey;
  std::array<std::int64_t, kMostNewControllers> fresh;
  for (std::int64_t& k : fresh) k = take();

  std::vector<std::int64_t> keys;
  keys.reserve(controllers.size() + attached.size() + kMostNewControllers);
  for (const Recorded& r : controllers) keys.push_back(r.key);
  keys.insert(keys.end(), attached.begin(), attached.end());
  keys.insert(keys.end(), fresh.begin(), fresh.end());
  ensureDiskControllerData data(std::move(keys));
  for (const Recorded& r : controllers) data.add(r.family, r.key, r.bus);
  for (std::int64_t k : attached) data.attach(k);
  data.validateAttachments();

  std::vector<Recorded> created;
  std::vector<std::pair<VirtualDevice*, std::int64_t>> given;
  bool exhausted = false;
  for (VirtualDevice* disk : disks) {
    if (data.exists(disk->ControllerKey)) continue;
    std::optional<std::int64_t> key = data.find();
    if (!key) {
      // ensureDiskControllerCreate
      int family = -1;
      if (data.numSCSIControllers() < 4)
        family = kParaVirtualSCSI;
      else if (data.numSATAControllers() < 4)
        family = kAHCI;
      else if (data.numNVMEControllers() < 4)
        family = kNVME;
      if (family < 0) {
        exhausted = true;
        break;
      }
      const Recorded r{family, fresh[created.size()], data.freeBusNumber(kDiskControllerKinds[family].buses)};
      created.push_back(r);
      data.add(r.family, r.key, r.bus);
      key = r.key;
    }
    given.emplace_back(disk, *key);
    data.attach(*key);
  }

  const std::int64_t lowest = !created.empty() ? created.back().key : newPCI ? pci : 0;
  if (lowest < std::numeric_limits<std::int32_t>::min())
    return ::platform::errors::Fail(::platform::errors::New(
        fmt::format("no device keys left below {} for the controllers to add", minKey)));

  for (const auto& [disk, key] : given) disk->ControllerKey = static_cast<std::int32_t>(key);
  if (newPCI) {
    VirtualPCIController c;
    c.VirtualController.VirtualDevice.Key = static_cast<std::int32_t>(pci);
    spec.DeviceChange.push_back(detail::NewDeviceChange(c, {}));
  }
  for (const Recorded& r : created)
    spec.DeviceChange.push_back(
        detail::NewDeviceChange(NewDiskController(r.family, static_cast<std::int32_t>(r.key),
                                                  static_cast<std::int32_t>(pci), r.bus),
                                {}));
  if (exhausted)
    return ::platform::errors::Fail(::platform::errors::New("no controllers available"));
  return {};
}

}  // namespace stratolink::oxla25::types

// Boot orders and the device changes of a reconfiguration.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/rtype/raise.h"
#include "stratolink/object/device_list.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecFileOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableCdromDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableDiskDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableEthernetDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableFloppyDevice.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {

namespace rt = ::platform::rtype;

namespace {

using MakeBootable = BootableDeviceSlot (*)(const DeviceRef&);
/// The key a bootable-device record of the kind names, or nothing when the record is not of
/// exactly that kind; 0 for the kinds that name no device.
using BootableKey = std::optional<std::int32_t> (*)(const BootableDeviceSlot&);

// The device argument is ignored, so BootOrder can pass an empty DeviceRef for "-". It is there
// only to give this function the same signature as BootableWithKey, which the table needs.
template <class R>
BootableDeviceSlot Bootable(const DeviceRef&) {
  return BootableDeviceSlot(R{});
}

// Reads the key through the reference, so d must refer to a device. BootOrder and SelectBootOrder
// pass elements of devices_ here.
template <class R>
BootableDeviceSlot BootableWithKey(const DeviceRef& d) {
  R r;
  r.DeviceKey = d->Key;
  return BootableDeviceSlot(std::move(r));
}

// The constant 0 stands in for a key, so all records of a keyless kind compare equal as a
// BootMatch. One cdrom entry therefore matches every cdrom device.
template <class R>
std::optional<std::int32_t> KindOf(const BootableDeviceSlot& b) {
  if (b.As<R>() == nullptr) return std::nullopt;
  return 0;
}

template <class R>
std::optional<std::int32_t> KeyOf(const BootableDeviceSlot& b) {
  const R* r = b.As<R>();
  if (r == nullptr) return std::nullopt;
  return r->DeviceKey;
}

// The make and key of a row must be instantiated for the same record type. SelectBootOrder
// dereferences the result of key on a record from make without checking it, which holds only while
// the two agree.
struct BootKindEntry {
  std::string_view label;
  MakeBootable make;
  BootableKey key;
};

// The bootable-device record of each type label, for a device of that type, and how a record of
// that kind is recognised: the records these make are equal exactly when their kind and key are.
constexpr BootKindEntry kBootKindByDeviceType[] = {
    {"-", Bootable<oxtypes::VirtualMachineBootOptionsBootableDevice>,
     KindOf<oxtypes::VirtualMachineBootOptionsBootableDevice>},
    {"cdrom", Bootable<oxtypes::VirtualMachineBootOptionsBootableCdromDevice>,
     KindOf<oxtypes::VirtualMachineBootOptionsBootableCdromDevice>},
    {"disk", BootableWithKey<oxtypes::VirtualMachineBootOptionsBootableDiskDevice>,
     KeyOf<oxtypes::VirtualMachineBootOptionsBootableDiskDevice>},
    {"ethernet", BootableWithKey<oxtypes::VirtualMachineBootOptionsBootableEthernetDevice>,
     KeyOf<oxtypes::VirtualMachineBootOptionsBootableEthernetDevice>},
    {"floppy", Bootable<oxtypes::VirtualMachineBootOptionsBootableFloppyDevice>,
     KindOf<oxtypes::VirtualMachineBootOptionsBootableFloppyDevice>},
};
constexpr std::size_t kBootKinds = std::size(kBootKindByDeviceType);

/// The position of the label's kind in the table, or kBootKinds.
std::size_t BootKindIndex(std::string_view label) {
  for (std::size_t i = 0; i < kBootKinds; ++i)
    if (kBootKindByDeviceType[i].label == label) return i;
  return kBootKinds;
}

// Returns null for a label outside the table. BootOrder calls the result unchecked, which relies
// on the "-" row being present.
MakeBootable BootKind(std::string_view label) {
  const std::size_t i = BootKindIndex(label);
  return i < kBootKinds ? kBootKindByDeviceType[i].make : nullptr;
}

/// A bootable-device record's kind and key, as the record a device's label makes would have.
struct BootMatch {
  std::size_t kind;
  std::int32_t key;
  bool operator==(const BootMatch&) const = default;
};

struct BootMatchHash {
  std::size_t operator()(const BootMatch& m) const {
    // The kind fills the upper 32 bits and the key the lower 32. Casting the key to unsigned first
    // keeps a negative key from sign-extending over the kind: kind 2 with key -1 packs to
    // 0x2FFFFFFFF.
    return std::hash<std::uint64_t>()((std::uint64_t{m.kind} << 32) | static_cast<std::uint32_t>(m.key));
  }
};

}  // namespace

// Each text is tried as "-", then as a type label, then as a device name, so a label wins over a
// device of the same name. Records follow the order of the texts, and a repeated text adds its
// records again.
rt::List<BootableDeviceSlot> VirtualDeviceList::BootOrder(
    const std::vector<std::string>& order) const {
  // Each device's kind and name are worked out once, when a text first needs them.
  std::vector<std::size_t> kinds;
  const auto kind_of = [&](std::size_t i) {
    // Filled on the first call for all devices at once. Callers pass an index into devices_, so
    // the vector is never empty when it is indexed.
    if (kinds.empty())
      for (const DeviceRef& d : devices_) kinds.push_back(BootKindIndex(Type(d)));
    return kinds[i];
  };
  std::optional<std::unordered_map<std::string, std::size_t>> first_named;
  rt::List<BootableDeviceSlot> out;
  for (const std::string& text : order) {
    // Must come before the label lookup, since "-" is also in the table. Here it yields exactly
    // one record, whatever devices are in the list.
    if (text == "-") {
      out.push_back(BootKind(text)(DeviceRef()));
    } else if (const std::size_t kind = BootKindIndex(text); kind < kBootKinds) {
      // A label expands to one record per device of its kind, in list order: "disk" with disks
      // keyed 2000 and 2001 gives two records, with those keys.
      for (std::size_t i = 0; i < devices_.size(); ++i)
        if (kind_of(i) == kind) out.push_back(kBootKindByDeviceType[kind].make(devices_[i]));
    } else {
      if (!first_named) {
        first_named.emplace();
        // try_emplace keeps the index already stored, so when two devices share a name the first
        // one in the list is used.
        for (std::size_t i = 0; i < devices_.size(); ++i) first_named->try_emplace(Name(devices_[i]), i);
      }
      const auto it = first_named->find(text);
      // A text that is neither a label nor a device name is skipped without an error.
      if (it == first_named->end()) continue;
      // A named device whose type has no row in the table adds nothing.
      if (const std::size_t k = kind_of(it->second); k < kBootKinds)
        out.push_back(kBootKindByDeviceType[k].make(devices_[it->second]));
    }
  }
  return out;
}

// Devices come out in the order of the entries, and within one entry in list order. A device
// matched by two entries appears twice, and one matched by none is left out.
VirtualDeviceList VirtualDeviceList::SelectBootOrder(
    const rt::List<BootableDeviceSlot>& order) const {
  // Each device's record is worked out once: the devices that each record selects, in list order.
  std::unordered_map<BootMatch, std::vector<std::size_t>, BootMatchHash> selects;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const std::size_t kind = BootKindIndex(Type(devices_[i]));
    // Without a bootable record no entry can select this device.
    if (kind == kBootKinds) continue;
    const BootableDeviceSlot record = kBootKindByDeviceType[kind].make(devices_[i]);
    selects[BootMatch{kind, *kBootKindByDeviceType[kind].key(record)}].push_back(i);
  }
  VirtualDeviceList out;
  for (const BootableDeviceSlot& entry : order) {
    // Finds the entry's kind by asking each row in turn. The first row that recognises it settles
    // the search, even if no device matches, and an entry no row recognises selects nothing.
    for (std::size_t kind = 0; kind < kBootKinds; ++kind) {
      const std::optional<std::int32_t> key = kBootKindByDeviceType[kind].key(entry);
      if (!key) continue;
      if (auto it = selects.find(BootMatch{kind, *key}); it != selects.end())
        for (std::size_t i : it->second) out.devices_.push_back(devices_[i]);
      break;
    }
  }
  return out;
}

// Decides whether a device's spec carries file_op or an empty file operation. Devices that are not
// disks always get the empty one.
oxtypes::VirtualDeviceConfigSpecFileOperation DiskFileOperation(
    const oxtypes::VirtualDeviceConfigSpecOperation& op,
    const oxtypes::VirtualDeviceConfigSpecFileOperation& file_op, const DeviceRef& device) {
  const auto* disk = device.As<oxtypes::VirtualDisk>();
  if (!disk) return {};
  // Edits and removals of a disk keep file_op as given; only an add depends on the disk's
  // contents.
  if (op.value != oxtypes::VirtualDeviceConfigSpecOperationAdd) return file_op;
  // Either capacity field being nonzero is enough for an added disk to keep the create operation.
  if (disk->CapacityInKB != 0 || disk->CapacityInBytes != 0) return file_op;
  const auto* flat = disk->VirtualDevice.Backing.As<oxtypes::VirtualDiskFlatVer2BackingInfo>();
  // A disk added with no capacity still keeps the create operation if its flat backing names a
  // parent. Without one, the result is empty.
  if (flat && flat->Parent) return file_op;
  return {};
}

// Pairs add with create, edit with replace and remove with destroy, then builds one spec per
// device in list order. Any other operation raises, even for an empty list.
rt::List<DeviceConfigSpecSlot> VirtualDeviceList::ConfigSpec(
    const oxtypes::VirtualDeviceConfigSpecOperation& op) const {
  oxtypes::VirtualDeviceConfigSpecFileOperation file_op;
  if (op.value == oxtypes::VirtualDeviceConfigSpecOperationAdd)
    file_op.value = oxtypes::VirtualDeviceConfigSpecFileOperationCreate;
  else if (op.value == oxtypes::VirtualDeviceConfigSpecOperationEdit)
    file_op.value = oxtypes::VirtualDeviceConfigSpecFileOperationReplace;
  else if (op.value == oxtypes::VirtualDeviceConfigSpecOperationRemove)
    file_op.value = oxtypes::VirtualDeviceConfigSpecFileOperationDestroy;
  else
    rt::Raise("unknown op");
  rt::List<DeviceConfigSpecSlot> out;
  if (!devices_.empty()) out.Reserve(devices_.size());
  for (const DeviceRef& d : devices_) {
    oxtypes::VirtualDeviceConfigSpec spec;
    spec.Operation = op;
    // Worked out per device, because file_op is only the candidate for the whole list: adding a
    // cdrom and a disk of 1024 KB gives an empty file operation for the first and create for the
    // second.
    spec.FileOperation = DiskFileOperation(op, file_op, d);
    spec.Device = d.Slot();
    out.push_back(DeviceConfigSpecSlot(std::move(spec)));
  }
  return out;
}

}  // namespace stratolink::object

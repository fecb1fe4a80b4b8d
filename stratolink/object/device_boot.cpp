// Boot orders and the device changes of a reconfiguration.

#include <string>
#include <string_view>
#include <utility>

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

template <class R>
BootableDeviceSlot Bootable(const DeviceRef&) {
  return BootableDeviceSlot(R{});
}

template <class R>
BootableDeviceSlot BootableWithKey(const DeviceRef& d) {
  R r;
  r.DeviceKey = d->Key;
  return BootableDeviceSlot(std::move(r));
}

// The bootable-device record of each type label, for a device of that type.
constexpr std::pair<std::string_view, MakeBootable> kBootKindByDeviceType[] = {
    {"-", Bootable<oxtypes::VirtualMachineBootOptionsBootableDevice>},
    {"cdrom", Bootable<oxtypes::VirtualMachineBootOptionsBootableCdromDevice>},
    {"disk", BootableWithKey<oxtypes::VirtualMachineBootOptionsBootableDiskDevice>},
    {"ethernet", BootableWithKey<oxtypes::VirtualMachineBootOptionsBootableEthernetDevice>},
    {"floppy", Bootable<oxtypes::VirtualMachineBootOptionsBootableFloppyDevice>},
};

MakeBootable BootKind(std::string_view label) {
  for (const auto& [l, make] : kBootKindByDeviceType)
    if (l == label) return make;
  return nullptr;
}

}  // namespace

rt::List<BootableDeviceSlot> VirtualDeviceList::BootOrder(
    const std::vector<std::string>& order) const {
  rt::List<BootableDeviceSlot> out;
  for (const std::string& text : order) {
    if (text == "-") {
      out.push_back(BootKind(text)(DeviceRef()));
    } else if (MakeBootable make = BootKind(text)) {
      for (const DeviceRef& d : devices_)
        if (Type(d) == text) out.push_back(make(d));
    } else if (const DeviceRef d = Find(text)) {
      if (MakeBootable kind = BootKind(Type(d))) out.push_back(kind(d));
    }
  }
  return out;
}

VirtualDeviceList VirtualDeviceList::SelectBootOrder(
    const rt::List<BootableDeviceSlot>& order) const {
  VirtualDeviceList out;
  for (const BootableDeviceSlot& entry : order)
    for (const DeviceRef& d : devices_)
      if (MakeBootable make = BootKind(Type(d)); make && rt::DeepEqual(make(d), entry))
        out.devices_.push_back(d);
  return out;
}

oxtypes::VirtualDeviceConfigSpecFileOperation DiskFileOperation(
    const oxtypes::VirtualDeviceConfigSpecOperation& op,
    const oxtypes::VirtualDeviceConfigSpecFileOperation& file_op, const DeviceRef& device) {
  const auto* disk = device.As<oxtypes::VirtualDisk>();
  if (!disk) return {};
  if (op.value != oxtypes::VirtualDeviceConfigSpecOperationAdd) return file_op;
  if (disk->CapacityInKB != 0 || disk->CapacityInBytes != 0) return file_op;
  const auto* flat = disk->VirtualDevice.Backing.As<oxtypes::VirtualDiskFlatVer2BackingInfo>();
  if (flat && flat->Parent) return file_op;
  return {};
}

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
    spec.FileOperation = DiskFileOperation(op, file_op, d);
    spec.Device = d.Slot();
    out.push_back(DeviceConfigSpecSlot(std::move(spec)));
  }
  return out;
}

}  // namespace stratolink::object

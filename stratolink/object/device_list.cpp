/*
 * Builds lists of shared device records, selects from them by record type or by backing, and
 * derives the short names that devices are looked up by. Append drops absent refs, so the loops
 * here dereference entries without a check. Selection by a wanted backing first requires equal
 * record types and then compares the fields that identify the thing behind the device. Names flow
 * from the record type name through Type to Name, and Find compares against that result, so
 * changing a device's unit or controller key can change the name it is found by.
 */
#include "stratolink/object/device_list.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>

#include "platform/gocompat/strings.h"
#include "stratolink/oxla25/types/records/MacAddress.gen.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceDeviceBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceFileBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceURIBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCard.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardDistributedVirtualPortBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardOpaqueNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualLsiLogicSASController.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIPassthroughDynamicBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIPassthroughVmiopBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualPrecisionClock.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPortURIBackingInfo.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {

namespace rt = ::platform::rtype;

namespace {

// Leftmost-first with a lazy stem: the shortest stem before one of the endings. Compiled at first
// use, so a program that never names a device pays nothing at start.
const RE2& DeviceTypeNamePattern() {
  // Built once and never freed, so the pattern stays usable while other static objects are being
  // destroyed.
  static const RE2* pattern = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    // The stem takes at least one character, so "VirtualEthernetCard" gives "Ethernet" before
    // "Card" instead of an empty stem before "EthernetCard". "VirtualSriovEthernetCard" stops at
    // "Sriov", the shorter of the two stems that fit.
    return new RE2(R"((?:Virtual)?(?:Machine)?(\w+?)(?:Card|EthernetCard|Device|Controller)?$)", o);
  }();
  return *pattern;
}

// Whether the backing b of a device names what the wanted backing w names; both are records of
// one type.
bool SameBacking(const BackingSlot& b, const BackingSlot& w) {
  // The results of w.As are dereferenced without a check here and below, which holds only while
  // the caller has already matched the two record types.
  if (auto* x = b.As<oxtypes::VirtualEthernetCardDistributedVirtualPortBackingInfo>()) {
    auto* y = w.As<oxtypes::VirtualEthernetCardDistributedVirtualPortBackingInfo>();
    return x->Port.SwitchUuid == y->Port.SwitchUuid && x->Port.PortgroupKey == y->Port.PortgroupKey;
  }
  if (auto* x = b.As<oxtypes::VirtualPCIPassthroughVmiopBackingInfo>())
    return x->Vgpu == w.As<oxtypes::VirtualPCIPassthroughVmiopBackingInfo>()->Vgpu;
  if (auto* x = b.As<oxtypes::VirtualDiskFlatVer2BackingInfo>()) {
    auto* y = w.As<oxtypes::VirtualDiskFlatVer2BackingInfo>();
    // With a parent on both sides the disks' own file names are ignored: two children of "[ds]
    // p.vmdk" match whatever they are called. If either lacks a parent, the own names decide.
    if (x->Parent && y->Parent)
      return x->Parent->VirtualDeviceFileBackingInfo.FileName ==
             y->Parent->VirtualDeviceFileBackingInfo.FileName;
    return x->VirtualDeviceFileBackingInfo.FileName == y->VirtualDeviceFileBackingInfo.FileName;
  }
  if (auto* x = b.As<oxtypes::VirtualEthernetCardNetworkBackingInfo>())
    return x->VirtualDeviceDeviceBackingInfo.DeviceName ==
           w.As<oxtypes::VirtualEthernetCardNetworkBackingInfo>()
               ->VirtualDeviceDeviceBackingInfo.DeviceName;
  if (auto* x = b.As<oxtypes::VirtualEthernetCardOpaqueNetworkBackingInfo>())
    return x->OpaqueNetworkId ==
           w.As<oxtypes::VirtualEthernetCardOpaqueNetworkBackingInfo>()->OpaqueNetworkId;
  if (auto* x = b.As<oxtypes::VirtualPCIPassthroughDynamicBackingInfo>()) {
    auto* y = w.As<oxtypes::VirtualPCIPassthroughDynamicBackingInfo>();
    // An empty wanted label or an empty wanted device list sets no condition. Otherwise one shared
    // vendor and device pair is enough.
    if (!y->CustomLabel.empty() && y->CustomLabel != x->CustomLabel) return false;
    if (y->AllowedDevice.empty()) return true;
    for (const auto& have : x->AllowedDevice)
      for (const auto& want : y->AllowedDevice)
        if (have.VendorId == want.VendorId && have.DeviceId == want.DeviceId) return true;
    return false;
  }
  if (auto* x = b.As<oxtypes::VirtualSerialPortURIBackingInfo>())
    return x->VirtualDeviceURIBackingInfo.ServiceURI ==
           w.As<oxtypes::VirtualSerialPortURIBackingInfo>()->VirtualDeviceURIBackingInfo.ServiceURI;
  const rt::Type file = oxtypes::VirtualDeviceFileBackingInfo::rtype_();
  if (b.type().Elem().Contains(file)) {
    // The cast through void* adjusts no address, so it needs the file part to lie at the very
    // start of the backing record.
    const auto& x =
        *static_cast<const oxtypes::VirtualDeviceFileBackingInfo*>(static_cast<void*>(b.Get()));
    const auto& y =
        *static_cast<const oxtypes::VirtualDeviceFileBackingInfo*>(static_cast<void*>(w.Get()));
    return x.FileName == y.FileName;
  }
  // Backings of other kinds match by bare type alone, not by value.
  return false;
}

// The record type of the backing a device has, or an invalid type.
rt::Type BackingType(const DeviceRef& d) {
  const BackingSlot& b = d->Backing;
  // Covers both a nil slot and a slot that has a type but no record.
  return b.IsNil() || !b.Get() ? rt::Type() : b.type().Elem();
}

}  // namespace

VirtualDeviceList::VirtualDeviceList(std::initializer_list<DeviceRef> devices) {
  for (const DeviceRef& d : devices) Append(d);
}

VirtualDeviceList::VirtualDeviceList(std::vector<DeviceRef> devices) {
  devices_.reserve(devices.size());
  for (DeviceRef& d : devices) Append(std::move(d));
}

VirtualDeviceList VirtualDeviceList::FromSlots(const rt::List<DeviceSlot>& devices) {
  VirtualDeviceList out;
  out.devices_.reserve(devices.size());
  for (const DeviceSlot& d : devices) out.Append(DeviceRef::Copy(d));
  return out;
}

void VirtualDeviceList::Append(DeviceRef device) {
  // Select bypasses this check because it copies entries that are already in a list.
  if (device) devices_.push_back(std::move(device));
}

VirtualDeviceList VirtualDeviceList::SelectByType(rt::Type t) const {
  if (!t.valid()) return {};
  return Select([&](const DeviceRef& d) { return d.RecordType().Contains(t); });
}

VirtualDeviceList VirtualDeviceList::SelectByBackingInfo(rt::Type t) const {
  if (!t.valid()) return {};
  return Select([&](const DeviceRef& d) { return BackingType(d) == t; });
}

VirtualDeviceList VirtualDeviceList::SelectByBackingInfo(const BackingSlot& wanted) const {
  if (wanted.IsNil()) return {};
  const rt::Type t = wanted.type().Elem();
  // A slot that names a backing type and holds no record is the bare type.
  if (!wanted.Get()) return SelectByBackingInfo(t);
  // The type test must come first: SameBacking dereferences the wanted record as the type it finds
  // in the device's backing.
  return Select(
      [&](const DeviceRef& d) { return BackingType(d) == t && SameBacking(d->Backing, wanted); });
}

DeviceRef VirtualDeviceList::Find(std::string_view name) const {
  for (const DeviceRef& d : devices_)
    if (Name(d) == name) return d;
  return {};
}

DeviceRef VirtualDeviceList::FindByKey(std::int32_t key) const {
  for (const DeviceRef& d : devices_)
    if (d->Key == key) return d;
  return {};
}

std::string_view VirtualDeviceList::TypeName(const DeviceRef& device) {
  return device ? device.RecordType().Name() : std::string_view();
}

std::string DeviceName(std::string_view type_name) {
  std::string stem;
  // The pattern is anchored at the end only, so "Virtual-Card" matches from its last word and
  // gives "card".
  if (!RE2::PartialMatch(type_name, DeviceTypeNamePattern(), &stem)) return "device";
  return ::platform::gocompat::ToLower(stem);
}

std::string VirtualDeviceList::Type(const DeviceRef& device) {
  // These labels differ from what the type name would yield, such as "pvscsi" instead of
  // "paravirtualscsi", so they are tested before the general rule.
  if (device.As<oxtypes::VirtualPrecisionClock>()) return "clock";
  if (device.As<oxtypes::VirtualLsiLogicSASController>()) return "lsilogic-sas";
  if (device.As<oxtypes::ParaVirtualSCSIController>()) return "pvscsi";
  if (device.Is<oxtypes::VirtualEthernetCard>()) return "ethernet";
  return DeviceName(TypeName(device));
}

std::string VirtualDeviceList::Name(const DeviceRef& device) {
  if (!device) return {};
  // Wider than the unit's own type: a unit far below 0 still gives its true difference.
  const std::int64_t unit = device->UnitNumber ? *device->UnitNumber : 0;
  const std::string t = Type(device);
  if (t == "disk") return fmt::format("{}-{}-{}", t, device->ControllerKey, unit);
  if (t == "ethernet") {
    // Unit 45 becomes sriov-0 and unit 36 sriov-9. The neighbours 35 and 46 use the plain rule and
    // give 28 and 39. The unit decides, not the kind of card.
    if (unit >= 36 && unit <= 45) return fmt::format("{}-sriov-{}", t, 45 - unit);
    return fmt::format("{}-{}", t, unit - 7);
  }
  return fmt::format("{}-{}", t, device->Key);
}

std::string VirtualDeviceList::PrimaryMacAddress() const {
  const auto card = Find("ethernet-0").To<oxtypes::VirtualEthernetCard>();
  return card ? card->MacAddress : std::string();
}

}  // namespace stratolink::object

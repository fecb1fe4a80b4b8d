// Changed block tracking: the areas of a disk changed since a base snapshot, asked with the
// change id the disk had in that snapshot.
#include <fmt/format.h>

#include "stratolink/object/calls.h"
#include "stratolink/object/device_list.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/QueryChangedDiskAreas.gen.h"
#include "stratolink/oxla25/types/records/QueryChangedDiskAreasResponse.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskRawDiskMappingVer1BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskRawDiskVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskSparseVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace {

namespace cbt_methods = ::stratolink::oxla25::methods;
namespace cbt_mo = ::stratolink::oxla25::mo;

/// The change id of the backings that carry one.
const std::string* ChangeIdOf(const BackingSlot& b) {
  // The pointer leads into the backing's own record, so it is good only while that record lives.
  // Null means the record type has no change id field, while a pointer to an empty string means
  // the field is there but unset; the caller reports the two differently.
  if (const auto* flat = b.As<oxtypes::VirtualDiskFlatVer2BackingInfo>()) return &flat->ChangeId;
  if (const auto* sparse = b.As<oxtypes::VirtualDiskSparseVer2BackingInfo>()) return &sparse->ChangeId;
  if (const auto* rdm = b.As<oxtypes::VirtualDiskRawDiskMappingVer1BackingInfo>()) return &rdm->ChangeId;
  if (const auto* raw = b.As<oxtypes::VirtualDiskRawDiskVer2BackingInfo>()) return &raw->ChangeId;
  return nullptr;
}

/// What Go's %t makes of a value that is not a boolean: a notice naming the value's type, with
/// the value (here in its JSON form).
std::string NotBoolean(const BackingSlot& b) {
  // A nil slot has no record to name or marshal, so it is answered before its type and value are
  // used.
  if (b.IsNil()) return "%!t(<nil>)";
  // A value that fails to marshal shows as "?", so the caller's message about the backing is still
  // produced.
  auto text = ::stratolink::oxla25::json::Marshal(b.type(), b.get());
  return fmt::format("%!t({}={})", b.type().String(), text ? *text : "?");
}

}  // namespace

// The offset is judged against the caller's disk record alone, before any call. What passes costs
// two calls: a property read of the base snapshot for the change id, then the query itself,
// addressed to the machine.
errors::Result<oxtypes::DiskChangeInfo> VirtualMachine::QueryChangedDiskAreas(
    const Context& ctx, const oxtypes::ManagedObjectReference& base, const oxtypes::ManagedObjectReference* current,
    const oxtypes::VirtualDisk& disk, std::int64_t offset) const {
  const std::int32_t key = disk.VirtualDevice.Key;
  if (offset < 0) return errors::Fail(errors::Errorf("offset is negative ({})", offset));
  // With negative offsets gone, this also catches a negative capacity: offset 0 against -5 fails
  // here. The sizes are printed in hex, so 101 against 100 reads 0x65 and 0x64.
  if (offset > disk.CapacityInBytes)
    return errors::Fail(errors::Errorf("offset is greater than the disk size ({:#x} and {:#x})", offset,
                                       disk.CapacityInBytes));
  // Nothing lies past the end, so the answer is an empty result that starts at the offset. A disk
  // of capacity 0 asked from 0 ends here too.
  if (offset == disk.CapacityInBytes) {
    oxtypes::DiskChangeInfo none;
    none.StartOffset = offset;
    return none;
  }

  cbt_mo::VirtualMachineSnapshot snapshot;
  if (auto st = Properties(ctx, base, {"config.hardware"}, &snapshot); !st)
    return errors::Fail(errors::Errorf("failed to fetch config.hardware of snapshot {}: {}", cbt_mo::Shown(base),
                                       st.error().Message()));

  std::string change_id;
  for (const auto& slot : snapshot.Config.Hardware.Device) {
    const oxtypes::VirtualDevice* d = slot.Get();
    // Devices are matched by key alone, and null slots are passed over.
    if (!d || d->Key != key) continue;
    const std::string* id = ChangeIdOf(d->Backing);
    if (!id)
      return errors::Fail(
          errors::Errorf("disk {} has backing info without .ChangeId: {}", key, NotBoolean(d->Backing)));
    // The first device with the key decides, even when its id is empty; later ones with the same
    // key are not looked at.
    change_id = *id;
    break;
  }
  // Three cases meet here: no devices at all, none with the key, or a matching disk whose change
  // id is empty.
  if (change_id.empty()) return errors::Fail(errors::Errorf("CBT is not enabled on disk {}", key));

  oxtypes::QueryChangedDiskAreas req;
  req.This = r_;
  // Without a current snapshot the field stays unset and the request carries no snapshot element.
  if (current) req.Snapshot = *current;
  req.DeviceKey = key;
  req.StartOffset = offset;
  req.ChangeId = std::move(change_id);
  return detail::Value(cbt_methods::QueryChangedDiskAreas(ctx, *c_, req), "QueryChangedDiskAreas");
}

}  // namespace stratolink::object

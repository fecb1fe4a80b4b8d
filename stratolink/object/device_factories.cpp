// New disks, drives, serial ports and network cards, their media and their connected state.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/gocompat/path.h"
#include "stratolink/object/datastore_path.h"
#include "stratolink/object/device_list.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdrom.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdromAtapiBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdromIsoBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConnectInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceDeviceBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceFileBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceURIBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceURIBackingOptionDirection.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskMode.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000e.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCard.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppy.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppyDeviceBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppyImageBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic2.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic3.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic3Vrdma.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCNet32.gen.h"
#include "stratolink/oxla25/types/records/VirtualSIOController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPort.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPortFileBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPortURIBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualSriovEthernetCard.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {

namespace rt = ::platform::rtype;
namespace errors = ::platform::errors;

namespace {

// Gives new CD-ROM and floppy drives the Connectable record that SetConnected requires.
oxtypes::VirtualDeviceConnectInfo AllConnected() {
  oxtypes::VirtualDeviceConnectInfo c;
  c.StartConnected = true;
  c.AllowGuestControl = true;
  c.Connected = true;
  return c;
}

// The unit number is optional; a device without one counts as unit 0 when the default device names
// are built.
std::int64_t UnitOf(const oxtypes::VirtualDevice& d) { return d.UnitNumber ? *d.UnitNumber : 0; }

// Builds the device name from the controller key and unit, so a drive on controller 200 at unit 1
// becomes "cdrom-200-1". Both fields must therefore be set before this runs. EjectIso uses it as
// well, since setting the default backing replaces the ISO backing.
void SetDefaultCdromBacking(oxtypes::VirtualCdrom& cdrom) {
  const oxtypes::VirtualDevice& d = cdrom.VirtualDevice;
  oxtypes::VirtualCdromAtapiBackingInfo b;
  b.VirtualDeviceDeviceBackingInfo.DeviceName =
      fmt::format("{}-{}-{}", "cdrom", d.ControllerKey, UnitOf(d));
  b.VirtualDeviceDeviceBackingInfo.UseAutoDetect = oxtypes::NewBool(false);
  cdrom.VirtualDevice.Backing.Set(std::move(b));
}

// Unlike the CD-ROM name, this one has no controller key: unit 1 gives "floppy-1". The unit must
// be assigned first.
void SetDefaultFloppyBacking(oxtypes::VirtualFloppy& floppy) {
  oxtypes::VirtualFloppyDeviceBackingInfo b;
  b.VirtualDeviceDeviceBackingInfo.DeviceName =
      fmt::format("{}-{}", "floppy", UnitOf(floppy.VirtualDevice));
  b.VirtualDeviceDeviceBackingInfo.UseAutoDetect = oxtypes::NewBool(false);
  floppy.VirtualDevice.Backing.Set(std::move(b));
}

// Serves both as the backing of a new port and as the state DisconnectSerialPort returns to. It
// reads nothing from the port, so it does not depend on the controller being assigned.
void SetDefaultSerialPortBacking(oxtypes::VirtualSerialPort& port) {
  oxtypes::VirtualSerialPortURIBackingInfo b;
  b.VirtualDeviceURIBackingInfo.ServiceURI = "localhost:0";
  b.VirtualDeviceURIBackingInfo.Direction =
      std::string(oxtypes::VirtualDeviceURIBackingOptionDirectionClient);
  port.VirtualDevice.Backing.Set(std::move(b));
}

// A new backing of kind B naming the file.
template <class B>
void SetFileBacking(oxtypes::VirtualDevice& device, std::string file) {
  // The backing starts out fresh and replaces the old one whole, so nothing of the previous
  // backing, such as a datastore reference, carries over.
  B b;
  // Reaches the file part that B contains, which lets one template serve the ISO, floppy image and
  // serial file backings.
  rt::Get<oxtypes::VirtualDeviceFileBackingInfo>(b).FileName = std::move(file);
  device.Backing.Set(std::move(b));
}

// Sets the present state and the state at power-on together, and leaves the guest control flag
// alone. A null device or one without a Connectable record gives an error and changes nothing.
errors::Status SetConnected(const DeviceRef& device, bool connected) {
  if (!device || !device->Connectable)
    return errors::Fail(errors::Errorf("{} is not connectable", VirtualDeviceList::Name(device)));
  device->Connectable->Connected = connected;
  device->Connectable->StartConnected = connected;
  return {};
}

}  // namespace

// Builds a persistent, thin-provisioned disk and, when a controller is given, attaches it through
// AssignController. Without one, no key, controller or unit is assigned here. The disk is not
// added to this list, so add it before creating another on the same controller, or both get the
// same unit.
Ref<oxtypes::VirtualDisk> VirtualDeviceList::CreateDisk(
    const ControllerRef& controller, const oxtypes::ManagedObjectReference& datastore,
    std::string name) const {
  // The suffix is added unless the extension is exactly ".vmdk": "data" becomes "data.vmdk",
  // "data.img" becomes "data.img.vmdk", and "data.VMDK" also gets the suffix because the
  // comparison is case-sensitive. An empty name stays empty.
  if (!name.empty() && ::platform::gocompat::PathExt(name) != ".vmdk") name += ".vmdk";
  oxtypes::VirtualDiskFlatVer2BackingInfo backing;
  backing.DiskMode = std::string(oxtypes::VirtualDiskModePersistent);
  backing.ThinProvisioned = oxtypes::NewBool(true);
  backing.VirtualDeviceFileBackingInfo.FileName = std::move(name);
  // An empty reference value means no datastore was chosen, so the optional field stays unset.
  if (!datastore.Value.empty()) backing.VirtualDeviceFileBackingInfo.Datastore = datastore;
  oxtypes::VirtualDisk disk;
  disk.VirtualDevice.Backing.Set(std::move(backing));
  auto ref = Ref<oxtypes::VirtualDisk>::New(std::move(disk));
  if (controller) AssignController(ref, controller);
  return ref;
}

// Makes a new disk whose backing points to the parent's backing as its Parent. The parent disk
// itself is left as it is. A null parent, or a backing of another kind, is an error.
errors::Result<Ref<oxtypes::VirtualDisk>> VirtualDeviceList::ChildDisk(
    const Ref<oxtypes::VirtualDisk>& parent) const {
  if (!parent) return errors::Fail(errors::New("no parent disk"));
  const auto* from = parent->VirtualDevice.Backing.As<oxtypes::VirtualDiskFlatVer2BackingInfo>();
  if (!from)
    return errors::Fail(errors::Errorf(
        "{}: the parent's backing is not a VirtualDiskFlatVer2BackingInfo", Name(parent)));
  DatastorePath folder;
  folder.FromString(from->VirtualDeviceFileBackingInfo.FileName);
  // Dropping the path leaves the datastore part of the parent's file name, so the child names a
  // location and not a file of its own: "[store] vm/a.vmdk" loses "vm/a.vmdk".
  folder.Path.clear();
  oxtypes::VirtualDiskFlatVer2BackingInfo backing;
  backing.VirtualDeviceFileBackingInfo.FileName = folder.String();
  backing.VirtualDeviceFileBackingInfo.Datastore = from->VirtualDeviceFileBackingInfo.Datastore;
  backing.DiskMode = from->DiskMode;
  backing.ThinProvisioned = from->ThinProvisioned;
  // The parent's own chain of parents may be long (a server's snapshot chain): copied by the
  // type's table, which does not recurse once per link as a member-wise copy does.
  const ::platform::rtype::PtrData parent_backing{
      const_cast<oxtypes::VirtualDiskFlatVer2BackingInfo*>(from)};
  // Makes the parent's backing the first link of the child's chain, which is thus one longer: a
  // parent with two ancestors gives a child with three.
  rt::Assign(rt::PointerTo(oxtypes::VirtualDiskFlatVer2BackingInfo::rtype_()),
             &backing.Parent.data(), &parent_backing);
  // Starts from a copy so that the child keeps the parent's other settings, including key,
  // controller key and unit number. The backing must be replaced after this copy, or the child
  // would still name the parent's file.
  oxtypes::VirtualDisk child = *parent;
  child.VirtualDevice.Backing.Set(std::move(backing));
  return Ref<oxtypes::VirtualDisk>::New(std::move(child));
}

errors::Status VirtualDeviceList::Connect(const DeviceRef& device) const {
  return SetConnected(device, true);
}

errors::Status VirtualDeviceList::Disconnect(const DeviceRef& device) const {
  return SetConnected(device, false);
}

// The find step of one removable-media kind: by name, or the first of the list.
template <class K>
errors::Result<Ref<K>> VirtualDeviceList::FindMedia(std::string_view name,
                                                    std::string_view wrong_kind,
                                                    std::string_view none) const {
  // A given name leaves the choice to FindNamed, with wrong_kind as the text for a device of
  // another kind.
  if (!name.empty()) return FindNamed<K>(name, wrong_kind);
  const VirtualDeviceList found = SelectByType(K::rtype_());
  // Has to come before found[0], which needs at least one element.
  if (found.empty()) return errors::Fail(errors::New(std::string(none)));
  return found[0].To<K>();
}

errors::Result<Ref<oxtypes::VirtualCdrom>> VirtualDeviceList::FindCdrom(
    std::string_view name) const {
  return FindMedia<oxtypes::VirtualCdrom>(name, "is not a cdrom device", "no cdrom device found");
}

// The controller is assigned first because the default backing takes its name from the controller
// key and unit. With a null controller, AssignController does nothing and the name is built from
// the record's initial values. The drive is returned without being added to this list.
Ref<oxtypes::VirtualCdrom> VirtualDeviceList::CreateCdrom(const ControllerRef& controller) const {
  auto cdrom = Ref<oxtypes::VirtualCdrom>::New(oxtypes::VirtualCdrom{});
  AssignController(cdrom, controller);
  SetDefaultCdromBacking(*cdrom);
  cdrom->VirtualDevice.Connectable = AllConnected();
  return cdrom;
}

// Changes the drive in place and returns the same reference, so calls can be chained; a null drive
// is passed back untouched. The connected flags are not altered, so connecting is a separate step.
Ref<oxtypes::VirtualCdrom> VirtualDeviceList::InsertIso(const Ref<oxtypes::VirtualCdrom>& cdrom,
                                                        std::string iso) const {
  if (cdrom)
    SetFileBacking<oxtypes::VirtualCdromIsoBackingInfo>(cdrom->VirtualDevice, std::move(iso));
  return cdrom;
}

// The device name is worked out again from the drive's present controller key and unit, not
// restored from before the ISO was inserted.
Ref<oxtypes::VirtualCdrom> VirtualDeviceList::EjectIso(
    const Ref<oxtypes::VirtualCdrom>& cdrom) const {
  if (cdrom) SetDefaultCdromBacking(*cdrom);
  return cdrom;
}

errors::Result<Ref<oxtypes::VirtualFloppy>> VirtualDeviceList::FindFloppy(
    std::string_view name) const {
  return FindMedia<oxtypes::VirtualFloppy>(name, "is not a floppy device",
                                           "no floppy device found");
}

// Needs an SIO controller in the list. HasRoom sets no limit for that kind, so the error means
// that there is none, not that it is full.
errors::Result<Ref<oxtypes::VirtualFloppy>> VirtualDeviceList::CreateFloppy() const {
  const ControllerRef sio = PickController(oxtypes::VirtualSIOController::rtype_());
  if (!sio) return errors::Fail(errors::New("no available SIO controller"));
  auto floppy = Ref<oxtypes::VirtualFloppy>::New(oxtypes::VirtualFloppy{});
  // Must precede the default backing, which uses the unit in its name. With a first floppy at unit
  // 0 already in the list on that controller, the next one gets unit 1 and the name "floppy-1".
  AssignController(floppy, sio);
  SetDefaultFloppyBacking(*floppy);
  floppy->VirtualDevice.Connectable = AllConnected();
  return floppy;
}

Ref<oxtypes::VirtualFloppy> VirtualDeviceList::InsertImg(const Ref<oxtypes::VirtualFloppy>& floppy,
                                                         std::string img) const {
  if (floppy)
    SetFileBacking<oxtypes::VirtualFloppyImageBackingInfo>(floppy->VirtualDevice, std::move(img));
  return floppy;
}

Ref<oxtypes::VirtualFloppy> VirtualDeviceList::EjectImg(
    const Ref<oxtypes::VirtualFloppy>& floppy) const {
  if (floppy) SetDefaultFloppyBacking(*floppy);
  return floppy;
}

errors::Result<Ref<oxtypes::VirtualSerialPort>> VirtualDeviceList::FindSerialPort(
    std::string_view name) const {
  return FindMedia<oxtypes::VirtualSerialPort>(name, "is not a serial port device",
                                               "no serial port device found");
}

// Follows the same path as CreateFloppy: the first SIO controller, then a key and unit, then the
// default backing. It does not set a Connectable record.
errors::Result<Ref<oxtypes::VirtualSerialPort>> VirtualDeviceList::CreateSerialPort() const {
  oxtypes::VirtualSerialPort fresh;
  fresh.YieldOnPoll = true;
  const ControllerRef sio = PickController(oxtypes::VirtualSIOController::rtype_());
  if (!sio) return errors::Fail(errors::New("no available SIO controller"));
  auto port = Ref<oxtypes::VirtualSerialPort>::New(std::move(fresh));
  AssignController(port, sio);
  SetDefaultSerialPortBacking(*port);
  return port;
}

// The form of the target selects the backing. One that begins with "[", such as "[store]
// vm/serial.log", is a datastore file; anything else is a service URI. The port is changed in
// place, and a null port is returned as it came.
Ref<oxtypes::VirtualSerialPort> VirtualDeviceList::ConnectSerialPort(
    const Ref<oxtypes::VirtualSerialPort>& port, std::string target, bool client,
    std::string proxy) const {
  if (!port) return port;
  // For a file target, client and proxy are ignored, since the file backing is given just the file
  // name.
  if (target.starts_with("[")) {
    SetFileBacking<oxtypes::VirtualSerialPortFileBackingInfo>(port->VirtualDevice,
                                                              std::move(target));
    return port;
  }
  oxtypes::VirtualSerialPortURIBackingInfo b;
  // Refers to a part of b, so its fields must be filled in before b is moved into the port below.
  auto& uri = b.VirtualDeviceURIBackingInfo;
  uri.ServiceURI = std::move(target);
  uri.Direction = std::string(client ? oxtypes::VirtualDeviceURIBackingOptionDirectionClient
                                     : oxtypes::VirtualDeviceURIBackingOptionDirectionServer);
  uri.ProxyURI = std::move(proxy);
  port->VirtualDevice.Backing.Set(std::move(b));
  return port;
}

Ref<oxtypes::VirtualSerialPort> VirtualDeviceList::DisconnectSerialPort(
    const Ref<oxtypes::VirtualSerialPort>& port) const {
  if (port) SetDefaultSerialPortBacking(*port);
  return port;
}

// Returns new card objects on each call, so a caller may change and keep one. The first entry is
// the default kind of CreateEthernetCard.
VirtualDeviceList EthernetCardTypes() {
  const auto make = [](auto card) {
    // Random keys are drawn without looking at a device list, which is why CreateEthernetCard
    // checks for a clash afterwards.
    rt::Get<oxtypes::VirtualDevice>(card).Key = NewRandomKey();
    return DeviceRef(Ref<oxtypes::VirtualEthernetCard>::New(std::move(card)));
  };
  return VirtualDeviceList{
      make(oxtypes::VirtualE1000{}),   make(oxtypes::VirtualE1000e{}),
      make(oxtypes::VirtualKovnic{}),  make(oxtypes::VirtualKovnic2{}),
      make(oxtypes::VirtualKovnic3{}), make(oxtypes::VirtualKovnic3Vrdma{}),
      make(oxtypes::VirtualPCNet32{}), make(oxtypes::VirtualSriovEthernetCard{})};
}

// Compares the wanted name with the short device name of each kind and returns the matching card
// with the given backing. No controller or unit is set here; a later AssignController keeps the
// card's key, as it is not 0, and picks a unit from 7 up.
errors::Result<DeviceRef> VirtualDeviceList::CreateEthernetCard(std::string_view name,
                                                                const BackingSlot& backing) const {
  const VirtualDeviceList kinds = EthernetCardTypes();
  std::string wanted(name);
  if (wanted.empty()) wanted = DeviceName(TypeName(kinds[0]));
  // Accepts the longer spelling as well, by turning it into the short name used in the comparison.
  if (wanted == "sriovethernetcard") wanted = "sriov";
  for (const DeviceRef& kind : kinds) {
    if (DeviceName(TypeName(kind)) != wanted) continue;
    // The key is replaced only if a device in this list already holds it; otherwise the one drawn
    // by EthernetCardTypes stays.
    if (FindByKey(kind->Key)) kind->Key = NewFreeRandomKey();
    kind->Backing = backing;
    return kind;
  }
  return errors::Fail(errors::Errorf("unknown ethernet card type '{}'", wanted));
}

}  // namespace stratolink::object

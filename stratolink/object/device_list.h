#pragma once
// The client-side view of a virtual machine's virtual hardware: an ordered list of device records
// with selection, look-up by name and key, the short device names users address devices by
// (disk-1000-0, ethernet-0, cdrom-3000), controllers, keys and unit numbers for new devices, the
// device factories, boot orders and the device changes of a reconfiguration. Nothing here talks to
// the server.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/object/device_ref.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdrom.gen.h"
#include "stratolink/oxla25/types/records/VirtualController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecFileOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualFloppy.gen.h"
#include "stratolink/oxla25/types/records/VirtualIDEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineBootOptionsBootableDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualNVMEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualSerialPort.gen.h"

namespace stratolink::object {

namespace oxtypes = ::stratolink::oxla25::types;

/// A device record shared between lists.
using DeviceRef = Ref<oxtypes::VirtualDevice>;
/// A controller record shared between lists.
using ControllerRef = Ref<oxtypes::VirtualController>;
/// The API's slot forms of devices, backings, bootable devices and device changes.
using DeviceSlot = ::platform::rtype::Iface<oxtypes::VirtualDevice>;
using BackingSlot = ::platform::rtype::Iface<oxtypes::VirtualDeviceBackingInfo>;
using BootableDeviceSlot =
    ::platform::rtype::Iface<oxtypes::VirtualMachineBootOptionsBootableDevice>;
using DeviceConfigSpecSlot = ::platform::rtype::Iface<oxtypes::VirtualDeviceConfigSpec>;

/// An ordered list of device records, in the order the server lists a machine's hardware. Its
/// entries are shared: a selection refers to the same records, and the operations that change a
/// device change the record in place. It never holds an absent entry. No locking: a list and its
/// records belong to the caller.
class VirtualDeviceList {
 public:
  VirtualDeviceList() = default;
  VirtualDeviceList(std::initializer_list<DeviceRef> devices);
  explicit VirtualDeviceList(std::vector<DeviceRef> devices);
  /// Records of their own copied from the API's device slots, in order; nil slots are left out.
  static VirtualDeviceList FromSlots(const ::platform::rtype::List<DeviceSlot>& devices);

  /// Appends the device; an absent one is left out.
  void Append(DeviceRef device);
  std::size_t size() const { return devices_.size(); }
  bool empty() const { return devices_.empty(); }
  const DeviceRef& operator[](std::size_t i) const { return devices_[i]; }
  std::vector<DeviceRef>::const_iterator begin() const { return devices_.begin(); }
  std::vector<DeviceRef>::const_iterator end() const { return devices_.end(); }

  // ---- Selection, look-up and names.

  /// The entries the predicate (const DeviceRef&) accepts, in list order.
  template <class Pred>
  VirtualDeviceList Select(Pred&& pred) const {
    VirtualDeviceList out;
    for (const DeviceRef& d : devices_)
      if (pred(d)) out.devices_.push_back(d);
    return out;
  }
  /// The devices whose record is of the record type t or embeds it at any depth (VirtualController
  /// selects every controller); nothing for an invalid type.
  VirtualDeviceList SelectByType(::platform::rtype::Type t) const;
  /// The devices whose backing is of exactly the record type t, whatever its values.
  VirtualDeviceList SelectByBackingInfo(::platform::rtype::Type t) const;
  /// The devices whose backing is of exactly the wanted backing's record type and names the same
  /// thing (the same network, port group, file, vGPU, service URI or passthrough device). A slot
  /// that holds a backing type but no record selects by that type alone; a nil slot selects
  /// nothing.
  VirtualDeviceList SelectByBackingInfo(const BackingSlot& wanted) const;
  /// The first device whose Name is exactly name, or nothing.
  DeviceRef Find(std::string_view name) const;
  /// The first device with this key, or nothing.
  DeviceRef FindByKey(std::int32_t key) const;
  /// The device's record type name ("VirtualE1000"); empty for nothing.
  static std::string_view TypeName(const DeviceRef& device);
  /// The device's type label: "clock", "lsilogic-sas", "pvscsi", "ethernet" for every network
  /// card, else its device name ("disk", "cdrom", "ide", "lsilogic"); "device" for nothing.
  static std::string Type(const DeviceRef& device);
  /// The type label, a hyphen and a suffix: "<controller key>-<unit>" for disks, the unit less 7
  /// for network cards (units 36 to 45 are "sriov-" and 45 less the unit), the key for the rest.
  /// Empty for nothing.
  static std::string Name(const DeviceRef& device);
  /// The MAC address of the network card named "ethernet-0"; empty when there is none.
  std::string PrimaryMacAddress() const;

  // ---- Controllers, keys and unit numbers.

  /// A new controller of the SCSI kind named ("lsilogic", "buslogic", "pvscsi", "lsilogic-sas";
  /// empty or "scsi" for lsilogic, "virtualscsi" for pvscsi, "lsilogicsas" for lsilogic-sas) on the
  /// next free SCSI bus (-1 when all four are taken), with the next key and its own unit 7.
  platform::errors::Result<DeviceRef> CreateSCSIController(std::string_view name) const;
  /// A new IDE controller with the next key; the error of NewKey when there is none.
  platform::errors::Result<DeviceRef> CreateIDEController() const;
  /// A new NVMe controller on the next free NVMe bus (-1 when all four are taken) with the next
  /// key; the error of NewKey when there is none.
  platform::errors::Result<DeviceRef> CreateNVMEController() const;
  /// A new AHCI controller on the next free SATA bus; "no bus numbers available" when all four are
  /// taken.
  platform::errors::Result<DeviceRef> CreateSATAController() const;
  /// The IDE controller of that name, or without a name the first one with room.
  platform::errors::Result<Ref<oxtypes::VirtualIDEController>> FindIDEController(
      std::string_view name) const;
  /// The SCSI part of the SCSI controller of that name, or without a name of the first one with
  /// room.
  platform::errors::Result<Ref<oxtypes::VirtualSCSIController>> FindSCSIController(
      std::string_view name) const;
  /// The NVMe controller of that name, or without a name the first one with room.
  platform::errors::Result<Ref<oxtypes::VirtualNVMEController>> FindNVMEController(
      std::string_view name) const;
  /// The SATA or AHCI controller of that name, or without a name the first one with room.
  platform::errors::Result<ControllerRef> FindSATAController(std::string_view name) const;
  /// A controller by kind ("ide", "scsi" or empty, "nvme", "sata": the first with room) or by the
  /// name of any controller.
  platform::errors::Result<ControllerRef> FindDiskController(std::string_view name) const;
  /// The first controller of the kind (a controller record type, embedding counted) that still has
  /// room for a device, or nothing.
  ControllerRef PickController(::platform::rtype::Type kind) const;
  /// A key below every key of the list and below -200; when the list holds the lowest key of all,
  /// the highest key from -201 down that no device of the list holds, and "no device key left"
  /// when every one is held.
  platform::errors::Result<std::int32_t> NewKey() const;
  /// Puts the device on the controller: its controller key, the lowest free unit (network cards
  /// from 7 on; -1 when the controller is full), a random negative key that no device of the list
  /// holds when it has none, and its key in the controller's device keys. An absent device or
  /// controller changes nothing.
  void AssignController(const DeviceRef& device, const ControllerRef& controller) const;

  // ---- Disks, removable media, serial ports and network cards.

  /// A new thin, persistent disk backed by the file name (".vmdk" appended when its extension is
  /// another), on the datastore when its value is not empty, put on the controller when one is
  /// given.
  Ref<oxtypes::VirtualDisk> CreateDisk(const ControllerRef& controller,
                                       const oxtypes::ManagedObjectReference& datastore,
                                       std::string name) const;
  /// A copy of the parent disk whose new backing lies on top of the parent's backing, in the
  /// parent's datastore folder, with a name the server chooses. Refused, with nothing changed, for
  /// a parent without a VirtualDiskFlatVer2BackingInfo backing.
  platform::errors::Result<Ref<oxtypes::VirtualDisk>> ChildDisk(
      const Ref<oxtypes::VirtualDisk>& parent) const;
  /// Sets the device connected (and connected at power-on); "<name> is not connectable" for a
  /// device without connect settings.
  platform::errors::Status Connect(const DeviceRef& device) const;
  platform::errors::Status Disconnect(const DeviceRef& device) const;
  /// The CD-ROM drive of that name, or without a name the first one.
  platform::errors::Result<Ref<oxtypes::VirtualCdrom>> FindCdrom(std::string_view name) const;
  /// A new connected CD-ROM drive on the controller, backed by its default host device.
  Ref<oxtypes::VirtualCdrom> CreateCdrom(const ControllerRef& controller) const;
  /// Backs the drive with the ISO file (a datastore path); the drive itself is returned.
  Ref<oxtypes::VirtualCdrom> InsertIso(const Ref<oxtypes::VirtualCdrom>& cdrom,
                                       std::string iso) const;
  /// Backs the drive with its default host device again.
  Ref<oxtypes::VirtualCdrom> EjectIso(const Ref<oxtypes::VirtualCdrom>& cdrom) const;
  /// The floppy drive of that name, or without a name the first one.
  platform::errors::Result<Ref<oxtypes::VirtualFloppy>> FindFloppy(std::string_view name) const;
  /// A new connected floppy drive on the first SIO controller with room.
  platform::errors::Result<Ref<oxtypes::VirtualFloppy>> CreateFloppy() const;
  /// Backs the drive with the image file (a datastore path); the drive itself is returned.
  Ref<oxtypes::VirtualFloppy> InsertImg(const Ref<oxtypes::VirtualFloppy>& floppy,
                                        std::string img) const;
  /// Backs the drive with its default host device again.
  Ref<oxtypes::VirtualFloppy> EjectImg(const Ref<oxtypes::VirtualFloppy>& floppy) const;
  /// The serial port of that name, or without a name the first one.
  platform::errors::Result<Ref<oxtypes::VirtualSerialPort>> FindSerialPort(
      std::string_view name) const;
  /// A new serial port on the first SIO controller with room, backed by "localhost:0".
  platform::errors::Result<Ref<oxtypes::VirtualSerialPort>> CreateSerialPort() const;
  /// Backs the port with a datastore file when the target is in bracket form, else with the
  /// target URI as client or server, through the proxy when one is given.
  Ref<oxtypes::VirtualSerialPort> ConnectSerialPort(const Ref<oxtypes::VirtualSerialPort>& port,
                                                    std::string target, bool client,
                                                    std::string proxy) const;
  /// Backs the port with its default URI again.
  Ref<oxtypes::VirtualSerialPort> DisconnectSerialPort(
      const Ref<oxtypes::VirtualSerialPort>& port) const;
  /// A new network card of the kind named by its device name ("e1000" when empty, "e1000e",
  /// "kovnic", "kovnic2", "kovnic3", "kovnic3vrdma", "pcnet32", "sriov" or "sriovethernetcard")
  /// with the backing given and a random negative key; no controller or unit.
  platform::errors::Result<DeviceRef> CreateEthernetCard(std::string_view name,
                                                         const BackingSlot& backing) const;

  // ---- Boot order and device changes.

  /// The bootable-device records of a boot order of type labels ("cdrom", "disk", "ethernet",
  /// "floppy": every such device in list order; "-": one plain entry) and device names; texts
  /// that name nothing bootable add nothing.
  ::platform::rtype::List<BootableDeviceSlot> BootOrder(
      const std::vector<std::string>& order) const;
  /// The devices each entry of the boot order stands for, entry by entry.
  VirtualDeviceList SelectBootOrder(const ::platform::rtype::List<BootableDeviceSlot>& order) const;
  /// One device change per device, in order, for the operation "add", "edit" or "remove", with the
  /// file operation that implies for disks ("create", "replace", "destroy"). The changes hold
  /// copies of the records. Any other operation aborts with "unknown op".
  ::platform::rtype::List<DeviceConfigSpecSlot> ConfigSpec(
      const oxtypes::VirtualDeviceConfigSpecOperation& op) const;

 private:
  /// The device of that name seen as a K: "device '<name>' not found", or "<name> <wrong_kind>"
  /// when it is of another kind.
  template <class K>
  platform::errors::Result<Ref<K>> FindNamed(std::string_view name,
                                             std::string_view wrong_kind) const {
    const DeviceRef d = Find(name);
    if (!d) return platform::errors::Fail(platform::errors::Errorf("device '{}' not found", name));
    Ref<K> r = d.template To<K>();
    if (!r) return platform::errors::Fail(platform::errors::Errorf("{} {}", name, wrong_kind));
    return r;
  }
  template <class K>
  platform::errors::Result<Ref<K>> FindController(std::string_view name,
                                                  std::string_view wrong_kind,
                                                  std::string_view none) const;
  template <class K>
  platform::errors::Result<Ref<K>> FindMedia(std::string_view name, std::string_view wrong_kind,
                                             std::string_view none) const;
  std::int32_t NewSCSIBusNumber() const;
  std::int32_t NewNVMEBusNumber() const;
  std::int32_t NewSATABusNumber() const;
  std::int32_t NewBusNumber(::platform::rtype::Type family, const std::int32_t* choices,
                            std::size_t n) const;
  std::int32_t NewUnitNumber(const ControllerRef& controller, int reserved) const;
  /// A random negative key that no device of the list holds.
  std::int32_t NewFreeRandomKey() const;

  std::vector<DeviceRef> devices_;
};

/// Four new SCSI controllers, lsilogic, buslogic, pvscsi and lsilogic-sas, on no bus and sharing
/// no bus.
VirtualDeviceList SCSIControllerTypes();
/// Eight new network cards, one of each kind (E1000, E1000e, Kovnic, Kovnic2, Kovnic3,
/// Kovnic3Vrdma, PCNet32, Sriov), each with a random negative key.
VirtualDeviceList EthernetCardTypes();

/// The file operation a device change of the device carries: only disks carry one, and an added
/// disk only when a new file is made (it has a capacity, or it is a child of a parent disk).
oxtypes::VirtualDeviceConfigSpecFileOperation DiskFileOperation(
    const oxtypes::VirtualDeviceConfigSpecOperation& op,
    const oxtypes::VirtualDeviceConfigSpecFileOperation& file_op, const DeviceRef& device);

/// The device name of a record type name: a leading "Virtual" and "Machine" dropped, the shortest
/// stem before an ending "Card", "EthernetCard", "Device" or "Controller" (or the end), in lower
/// case ("VirtualE1000" e1000, "ParaVirtualSCSIController" paravirtualscsi); "device" for a name
/// that has none (the empty one).
std::string DeviceName(std::string_view type_name);

/// A random key for a new device, from -2147483647 to -1.
std::int32_t NewRandomKey();

}  // namespace stratolink::object

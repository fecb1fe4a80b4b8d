#include "stratolink/oxla25/types/device_change.h"

#include <string>
#include <utility>

namespace stratolink::oxla25::types::detail {

::platform::rtype::Iface<VirtualDeviceConfigSpec> NewDeviceChange(
    ::platform::rtype::Iface<VirtualDevice> device, std::string_view fileOperation) {
  // The slot is made around an empty record and filled in place: the device is moved, not copied.
  ::platform::rtype::Iface<VirtualDeviceConfigSpec> change{VirtualDeviceConfigSpec{}};
  VirtualDeviceConfigSpec& c = *change.Get();
  c.Operation.value = VirtualDeviceConfigSpecOperationAdd;
  c.FileOperation.value = std::string(fileOperation);
  c.Device = std::move(device);
  return change;
}

}  // namespace stratolink::oxla25::types::detail

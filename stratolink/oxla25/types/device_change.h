#pragma once
// Within the package: the "add" device change the configuration helpers append.

#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"

namespace stratolink::oxla25::types::detail {

/// A new `VirtualDeviceConfigSpec` adding the device, with the file operation given (none when
/// empty) and every other member empty.
::platform::rtype::Iface<VirtualDeviceConfigSpec> NewDeviceChange(
    ::platform::rtype::Iface<VirtualDevice> device, std::string_view fileOperation);

}  // namespace stratolink::oxla25::types::detail

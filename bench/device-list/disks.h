#pragma once
// Device lists for the device-list benchmark and its growth test: devices of a kind with key,
// controller and unit, and lists of n disks on controllers of 15 units each.

#include <cstdint>
#include <utility>

#include "stratolink/object/device_list.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"

namespace bench_device_list {

/// A device of record kind R.
template <class R>
stratolink::object::DeviceRef Dev(std::int32_t key, std::int32_t controller, std::int32_t unit) {
  R r;
  auto& d = platform::rtype::Get<stratolink::oxla25::types::VirtualDevice>(r);
  d.Key = key;
  d.ControllerKey = controller;
  d.UnitNumber = unit;
  return stratolink::object::Ref<R>::New(std::move(r));
}

/// n disks, keys from 2000, 15 to a controller (keys from 1000).
inline stratolink::object::VirtualDeviceList Disks(int n) {
  stratolink::object::VirtualDeviceList list;
  for (int i = 0; i < n; ++i)
    list.Append(Dev<stratolink::oxla25::types::VirtualDisk>(2000 + i, 1000 + i / 15, i % 15));
  return list;
}

}  // namespace bench_device_list

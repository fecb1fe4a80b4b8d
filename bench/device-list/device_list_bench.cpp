// Look-ups in a device list of 1,000 devices of mixed kinds (disks, network cards, CD-ROM drives,
// controllers): Find by name of the last device, which names every device on its way, and
// FindByKey of the same device for comparison. And boot orders over 10,000 disks: one made of
// the 10,000 disks' names (BootOrder), and one of 10,000 disk entries read back over the disks it
// was made from (SelectBootOrder). One thread. How SelectBootOrder grows with the disks is shown
// by boot_order_test.cpp beside it.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/device-list/disks.h"
#include "stratolink/object/device_list.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualCdrom.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualKovnic3.gen.h"
#include "stratolink/oxla25/types/records/VirtualSATAController.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace {

namespace ox = stratolink::oxla25::types;
namespace obj = stratolink::object;
using bench_device_list::Dev;
using bench_device_list::Disks;

obj::VirtualDeviceList Devices(int n) {
  obj::VirtualDeviceList list;
  for (int i = 0; i < n; ++i) {
    const std::int32_t key = 2000 + i;
    switch (i % 5) {
      case 0:
        list.Append(Dev<ox::VirtualDisk>(key, 1000 + i / 30, i % 30));
        break;
      case 1:
        list.Append(Dev<ox::VirtualKovnic3>(key, 100, 7 + i % 20));
        break;
      case 2:
        list.Append(Dev<ox::VirtualCdrom>(key, 200, 0));
        break;
      case 3:
        list.Append(Dev<ox::ParaVirtualSCSIController>(key, 0, 0));
        break;
      default:
        list.Append(Dev<ox::VirtualSATAController>(key, 0, 0));
        break;
    }
  }
  list.Append(Dev<ox::VirtualDisk>(9999, 4000, 3));
  return list;
}

void BM_FindLastOf1000(benchmark::State& state) {
  const obj::VirtualDeviceList list = Devices(999);
  const std::string name = "disk-4000-3";
  for (auto _ : state) {
    obj::DeviceRef d = list.Find(name);
    benchmark::DoNotOptimize(d);
    if (!d) state.SkipWithError("not found");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_FindLastOf1000);

void BM_FindByKeyLastOf1000(benchmark::State& state) {
  const obj::VirtualDeviceList list = Devices(999);
  for (auto _ : state) {
    obj::DeviceRef d = list.FindByKey(9999);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_FindByKeyLastOf1000);

void BM_BootOrderOf10000DiskNames(benchmark::State& state) {
  const obj::VirtualDeviceList list = Disks(10000);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) names.push_back(obj::VirtualDeviceList::Name(list[i]));
  for (auto _ : state) {
    auto order = list.BootOrder(names);
    benchmark::DoNotOptimize(order);
    if (order.size() != names.size()) state.SkipWithError("not every name found");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_BootOrderOf10000DiskNames)->Unit(benchmark::kMillisecond);

void BM_SelectBootOrderOf10000Disks(benchmark::State& state) {
  const obj::VirtualDeviceList list = Disks(10000);
  const auto order = list.BootOrder({"disk"});
  if (order.size() != list.size()) state.SkipWithError("the boot order does not name every disk");
  for (auto _ : state) {
    obj::VirtualDeviceList selected = list.SelectBootOrder(order);
    benchmark::DoNotOptimize(selected);
    if (selected.size() != list.size()) state.SkipWithError("not every disk selected");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(order.size()));
}
BENCHMARK(BM_SelectBootOrderOf10000Disks)->Unit(benchmark::kMillisecond);

}  // namespace

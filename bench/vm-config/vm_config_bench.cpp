// The virtual-machine configuration helpers: completing a configuration change whose 60 new disks
// need controllers on a machine of 100 to 10,000 devices (time should grow linearly with the
// devices), and sorting the 210 listed guest identifiers into families.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "stratolink/oxla25/types/disk_controllers.h"
#include "stratolink/oxla25/types/guest_family.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualDeviceConfigSpecOperation.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/VirtualIDEController.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineGuestOsIdentifier.gen.h"
#include "stratolink/oxla25/types/records/VirtualPCIController.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;

template <class R>
rt::Iface<ty::VirtualDevice> Device(std::int32_t key, std::int32_t controllerKey) {
  R r;
  rt::Get<ty::VirtualDevice>(r).Key = key;
  rt::Get<ty::VirtualDevice>(r).ControllerKey = controllerKey;
  return r;
}

// A machine of n devices: the PCI controller, an IDE controller, a para-virtual SCSI controller
// holding 15 disks, then network cards and disks on the IDE controller in turn.
rt::List<rt::Iface<ty::VirtualDevice>> Machine(std::int32_t n) {
  rt::List<rt::Iface<ty::VirtualDevice>> d;
  d.push_back(Device<ty::VirtualPCIController>(100, 0));
  d.push_back(Device<ty::VirtualIDEController>(200, 100));
  d.push_back(Device<ty::ParaVirtualSCSIController>(1000, 100));
  for (std::int32_t i = 0; i < 15; ++i) d.push_back(Device<ty::VirtualDisk>(2000 + i, 1000));
  for (std::int32_t i = static_cast<std::int32_t>(d.size()); i < n; ++i)
    d.push_back(i % 2 ? Device<ty::VirtualE1000>(4000 + i, 100)
                      : Device<ty::VirtualDisk>(4000 + i, 200));
  return d;
}

// 60 new disks without a controller: three new para-virtual controllers take 45, an AHCI one 15.
ty::VirtualMachineConfigSpec NewDisks() {
  ty::VirtualMachineConfigSpec spec;
  for (std::int32_t i = 1; i <= 60; ++i) {
    ty::VirtualDeviceConfigSpec c;
    c.Operation.value = ty::VirtualDeviceConfigSpecOperationAdd;
    c.Device = Device<ty::VirtualDisk>(-i, 0);
    spec.DeviceChange.push_back(std::move(c));
  }
  return spec;
}

void BM_EnsureDisksHaveControllers(benchmark::State& state) {
  const auto devices = Machine(static_cast<std::int32_t>(state.range(0)));
  const ty::VirtualMachineConfigSpec spec = NewDisks();
  for (auto _ : state) {
    // Each completion starts from a fresh copy of the spec; the copy is timed on its own below.
    state.PauseTiming();
    ty::VirtualMachineConfigSpec s = spec;
    state.ResumeTiming();
    if (!ty::EnsureDisksHaveControllers(s, devices) || s.DeviceChange.size() != 64)
      state.SkipWithError("unexpected");
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    s = {};  // the spec's end is not the completion's cost either
    state.ResumeTiming();
  }
  state.counters["devices"] = static_cast<double>(devices.size());
}
BENCHMARK(BM_EnsureDisksHaveControllers)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// The copy of the spec that each completion above starts from (not in its figure).
void BM_CopyOfTheSpec(benchmark::State& state) {
  const ty::VirtualMachineConfigSpec spec = NewDisks();
  for (auto _ : state) {
    ty::VirtualMachineConfigSpec s = spec;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CopyOfTheSpec)->Unit(benchmark::kMicrosecond);

void BM_GuestIDToFamily(benchmark::State& state) {
  const auto ids = ty::VirtualMachineGuestOsIdentifier::Values();
  benchmark::DoNotOptimize(ty::ToFamily(ids[0]));  // compiles the patterns, once
  for (auto _ : state)
    for (const auto& id : ids) benchmark::DoNotOptimize(ty::ToFamily(id));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_GuestIDToFamily)->Unit(benchmark::kMicrosecond);

}  // namespace

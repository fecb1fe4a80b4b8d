// A VirtualMachine with every member set, converted from v1alpha2 to v1alpha6 and back. Reports
// time and allocations per conversion: storage is shared wherever the versions agree, so only
// the records and lists whose shapes differ are made anew.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gantrix/api/v1alpha2/conversion.h"
#include "pkg/api/apitest/golden.h"
#include "platform/testing/counting_new.h"

using ::platform::testing::allocations;

namespace v2 = ::gantrix::api::v1alpha2;
namespace v6 = ::gantrix::api::v1alpha6;
namespace runtime = ::pkg::api::runtime;

namespace {

template <typename T>
T Filled(const runtime::FieldType& type) {
  T v;
  if (!::pkg::api::apitest::DecodeFilled(type, &v)) std::abort();
  return v;
}

template <typename In, typename Out>
void Convert(benchmark::State& state, const runtime::FieldType& type,
             ::platform::errors::Status (*fn)(const In&, Out*, runtime::ConversionScope*)) {
  const In in = Filled<In>(type);
  // Fresh targets made ahead in batches, outside the timing.
  constexpr std::size_t kBatch = 512;
  std::vector<Out> outs(kBatch);
  std::size_t next = 0;
  long allocs = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      outs = std::vector<Out>(kBatch);
      next = 0;
      state.ResumeTiming();
    }
    long before = allocations.load(std::memory_order_relaxed);
    if (!fn(in, &outs[next], nullptr)) std::abort();
    allocs += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(outs[next]);
    ++next;
  }
  state.counters["allocs_per_conversion"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_SpokeToHub(benchmark::State& state) {
  Convert(state, v2::codec::kVirtualMachine, &v2::Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine);
}
void BM_HubToSpoke(benchmark::State& state) {
  Convert(state, v6::codec::kVirtualMachine, &v2::Convert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine);
}
// The generated conversions alone, without the rules written by hand.
void BM_SpokeToHubGenerated(benchmark::State& state) {
  Convert(state, v2::codec::kVirtualMachine, &v2::autoConvert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine);
}
void BM_HubToSpokeGenerated(benchmark::State& state) {
  Convert(state, v6::codec::kVirtualMachine, &v2::autoConvert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine);
}
// The object metadata's part: its assignment, which shares its lists and maps with the source and
// so makes no allocation.
void BM_MetadataAssignment(benchmark::State& state) {
  const auto in = Filled<v2::VirtualMachine>(v2::codec::kVirtualMachine);
  long allocs = 0;
  for (auto _ : state) {
    ::pkg::api::meta::v1::ObjectMeta out;
    long before = allocations.load(std::memory_order_relaxed);
    out = in.metadata;
    allocs += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs_per_conversion"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_SpokeToHub);
BENCHMARK(BM_HubToSpoke);
BENCHMARK(BM_SpokeToHubGenerated);
BENCHMARK(BM_HubToSpokeGenerated);
BENCHMARK(BM_MetadataAssignment);

// Cost of filling the cluster client's type registry, which every start of the plug-in pays.

#include <benchmark/benchmark.h>

#include "pkg/clusterclient/scheme.h"

namespace {

void BM_RegisterAll(benchmark::State& state) {
  for (auto _ : state) {
    pkg::api::runtime::Scheme scheme("bench");
    pkg::clusterclient::RegisterAll(scheme, pkg::clusterclient::SchemeRegistrations());
    benchmark::DoNotOptimize(scheme);
  }
}
BENCHMARK(BM_RegisterAll)->Unit(benchmark::kMicrosecond);

}  // namespace

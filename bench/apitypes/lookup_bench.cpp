// Registry lookups over the synthetic platform schema (built by run.sh, not by CMake): every
// registered name in turn, the prefixed form, and a miss. Reports allocations per lookup.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/synth/core.gen.h"
#include "platform/rtype/names.h"
#include "platform/testing/counting_new.h"

using ::platform::testing::allocations;

namespace rt = ::platform::rtype;

static std::vector<std::string> Names(const char* prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bench::synth::kNameTables.nnames; ++i)
    out.push_back(prefix + std::string(rt::NameAt(bench::synth::kNameTables, i)));
  return out;
}

static void Lookup(benchmark::State& state, const char* prefix) {
  auto names = Names(prefix);
  std::size_t i = 0;
  long before = allocations.load();
  for (auto _ : state) {
    rt::Type t;
    bool ok = rt::FindNameOrUnprefixed(bench::synth::kNameTables, names[i], "oxla25:", &t);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(t);
    if (++i == names.size()) i = 0;
  }
  state.counters["allocs_per_lookup"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["names"] = static_cast<double>(names.size());
}

static void BM_LookupExact(benchmark::State& s) { Lookup(s, ""); }
static void BM_LookupPrefixed(benchmark::State& s) { Lookup(s, "oxla25:"); }
static void BM_LookupMiss(benchmark::State& s) { Lookup(s, "Missing"); }
BENCHMARK(BM_LookupExact);
BENCHMARK(BM_LookupPrefixed);
BENCHMARK(BM_LookupMiss);

// Type information of a found record: its name, fields and tags, without allocating.
static void BM_FieldWalk(benchmark::State& state) {
  rt::Type t;
  rt::FindName(bench::synth::kNameTables, "Data0001", &t);
  for (auto _ : state) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.NumField(); ++i) n += t.FieldAt(i).Tag("xml").size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FieldWalk);

BENCHMARK_MAIN();

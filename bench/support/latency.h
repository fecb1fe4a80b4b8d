// Latency counters shared by the call benchmarks: the median and the 99th percentile of the
// per-call times (in milliseconds) of the last iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench::support {

/// Sorts ms and sets the "median_ms" and "p99_ms" counters of state from it; ms is not empty.
inline void ReportLatency(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

}  // namespace bench::support

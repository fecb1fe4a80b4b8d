// Decoding wide objects: 650,000 keys of JSON and of YAML, about the most an 8 MiB
// configuration holds. Each must decode in well under two seconds on one core.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/gojson/parse.h"
#include "platform/goyaml/decode.h"

namespace {

constexpr int kKeys = 650000;

const std::string& WideJSON() {
  static const std::string text = [] {
    std::string t = "{";
    for (int i = 0; i < kKeys; ++i) t += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    return t + "}";
  }();
  return text;
}

const std::string& WideYAML() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kKeys; ++i) t += fmt::format("k{}: {}\n", i, i);
    return t;
  }();
  return text;
}

void BM_WideJSONObject(benchmark::State& state) {
  for (auto _ : state) {
    auto v = platform::gojson::Parse(WideJSON());
    if (!v || v->size() != kKeys) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * WideJSON().size()));
}
BENCHMARK(BM_WideJSONObject)->Unit(benchmark::kMillisecond);

void BM_WideYAMLMapping(benchmark::State& state) {
  for (auto _ : state) {
    auto v = platform::goyaml::Decode(WideYAML());
    if (!v || v->value.size() != kKeys) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * WideYAML().size()));
}
BENCHMARK(BM_WideYAMLMapping)->Unit(benchmark::kMillisecond);

}  // namespace

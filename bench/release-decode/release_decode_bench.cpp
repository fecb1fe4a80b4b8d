// Reading a list of 100 Kubernetes releases as the API server sends it (about 135 KB): the
// text parsed to a JSON value, and the text decoded to the typed list through the scheme, as
// `get` does after every list call; and the typed list encoded back to a JSON value. Beside it,
// one release with 10,000 to 1,000,000 labels encoded, which must take time in proportion to
// the labels.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "pkg/api/runtime/object.h"
#include "pkg/clusterclient/scheme.h"
#include "platform/gojson/parse.h"

namespace {

using Json = nlohmann::ordered_json;

// Releases shaped like a management cluster's: labels, component images, OS image references,
// bootstrap packages and conditions.
const std::string& ReleaseList() {
  static const std::string text = [] {
    Json items = Json::array();
    for (int i = 0; i < 100; ++i) {
      const int minor = 25 + i % 10, patch = i / 10 + 1, build = i % 3 + 1;
      const std::string name = fmt::format("v1.{}.{}---mkr.{}-fips.1-build.{}", minor, patch, build, i + 1);
      std::string version = name;
      version.replace(version.find("---"), 3, "+");
      Json labels = {{"os-arch-amd64", ""},    {"os-name-lumora", ""},   {"os-name-ubuntu", ""},
                     {"os-version-22.04", ""}, {"os-version-24.04", ""}, {"os-version-5", ""}};
      if (i % 5 == 4) labels["deactivated"] = "";
      Json conditions = Json::array(
          {{{"lastTransitionTime", "2025-03-11T08:19:53Z"}, {"status", i % 7 == 6 ? "False" : "True"},
            {"type", "Compatible"}},
           {{"lastTransitionTime", "2025-03-11T08:19:53Z"}, {"message", minor >= 31 ? "Current" : "Legacy"},
            {"status", "True"}, {"type", "Type"}},
           {{"lastTransitionTime", "2025-03-11T08:20:31Z"}, {"status", "True"}, {"type", "Ready"}}});
      Json images = Json::array();
      for (const char* os : {"ubuntu-2204-amd64", "ubuntu-2404-amd64", "lumora-5-amd64"})
        images.push_back({{"name", name + "-" + os}});
      items.push_back(
          {{"apiVersion", "kubernetes.corvan.com/v1alpha1"},
           {"kind", "KubernetesRelease"},
           {"metadata",
            {{"name", name},
             {"labels", labels},
             {"generation", 1},
             {"annotations", {{"run.mirel.corvan.com/conversion-data", "{\"spec\":{}}"}}}}},
           {"spec",
            {{"version", version},
             {"kubernetes",
              {{"version", fmt::format("v1.{}.{}+corvan.{}", minor, patch, build)},
               {"imageRepository", "localhost:5000/corvan/kubernetes"},
               {"etcd", {{"imageTag", "v3.5.16_corvan.2"}}},
               {"pause", {{"imageTag", "3.10"}}},
               {"coredns", {{"imageTag", "v1.11.3_corvan.1"}}}}},
             {"osImages", images},
             {"bootstrapPackages",
              Json::array({{{"name", "antrea.corvan.com.2.1.0+corvan.1-mkr.1"}},
                           {{"name", "kapp-controller.corvan.com.0.53.1+corvan.1-mkr.1"}},
                           {{"name", "metrics-server.corvan.com.0.7.2+corvan.1-mkr.1"}}})}}},
           {"status", {{"conditions", conditions}}}});
    }
    Json list = {{"apiVersion", "kubernetes.corvan.com/v1alpha1"}, {"kind", "KubernetesReleaseList"}, {"items", items}};
    return list.dump();
  }();
  return text;
}

void BM_ParseReleaseList(benchmark::State& state) {
  for (auto _ : state) {
    auto v = platform::gojson::Parse(ReleaseList());
    if (!v || (*v)["items"].size() != 100) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReleaseList().size()));
}
BENCHMARK(BM_ParseReleaseList)->Unit(benchmark::kMicrosecond);

void BM_DecodeReleaseList(benchmark::State& state) {
  const auto& scheme = pkg::clusterclient::GetScheme();
  for (auto _ : state) {
    auto obj = scheme.Decode(ReleaseList());
    if (!obj) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(obj);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReleaseList().size()));
}
BENCHMARK(BM_DecodeReleaseList)->Unit(benchmark::kMicrosecond);

// As the cluster client reads a list answer: into a new list object of the kind asked for.
void BM_UnmarshalReleaseList(benchmark::State& state) {
  for (auto _ : state) {
    apis::kubernetes::v1alpha1::KubernetesReleaseList list;
    if (!pkg::api::runtime::Unmarshal(ReleaseList(), list) || !list.items || list.items->size() != 100)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReleaseList().size()));
}
BENCHMARK(BM_UnmarshalReleaseList)->Unit(benchmark::kMicrosecond);

// The way back, as `get -o json` writes what it read.
void BM_EncodeReleaseList(benchmark::State& state) {
  auto obj = pkg::clusterclient::GetScheme().Decode(ReleaseList());
  if (!obj) {
    state.SkipWithError("decode failed");
    return;
  }
  const void* record = dynamic_cast<const void*>(obj->get());
  for (auto _ : state) {
    auto v = pkg::api::runtime::EncodeValue(*(*obj)->Type().codec, record);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReleaseList().size()));
}
BENCHMARK(BM_EncodeReleaseList)->Unit(benchmark::kMicrosecond);

// A release whose metadata holds state.range(0) labels, encoded to a JSON value.
void BM_EncodeLabels(benchmark::State& state) {
  apis::kubernetes::v1alpha1::KubernetesRelease release;
  auto& labels = release.metadata.labels.emplace();
  for (int64_t i = 0; i < state.range(0); ++i) labels.emplace(fmt::format("example.com/label-{:07d}", i), "value");
  for (auto _ : state) {
    auto v = pkg::api::runtime::ToJSON(release);
    if (v["metadata"]["labels"].size() != labels.size()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeLabels)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

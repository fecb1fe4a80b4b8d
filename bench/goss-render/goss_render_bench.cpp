// Renders the embedded server-test suite for a Lumora node image, as `goss render --manifest`
// does: the whole render (the suite written out, the manifest read, the engine run, the output
// written), and the engine alone on a suite already written out.
//
//   bench_goss_render [--benchmark_filter=...]   (works in a scratch folder under TMPDIR)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/goss/render.h"
#include "platform/servertest/suite.h"

namespace {

namespace fs = std::filesystem;

const char* kManifest =
    R"({"os_name":"lumora","os_version":"5","distro_arch":"amd64","kubernetes_semver":"v1.30.1",)"
    R"("kubernetes_cni_semver":"v1.4.0","containerd_version":"1.7.20","usr_read_only":true,"usr_filesystem_erofs":true})";

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "bench-goss-render-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
    std::ofstream(dir + "/manifest.json") << kManifest;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

void BM_RenderEmbeddedSuite(benchmark::State& state) {
  Scratch s;
  pkg::types::GossRenderSpecs specs;
  specs.RenderedOutputPath = s.dir + "/rendered-goss.yaml";
  specs.ManifestPath = s.dir + "/manifest.json";
  for (auto _ : state) {
    auto r = internal::goss::Render(&specs);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_RenderEmbeddedSuite)->Unit(benchmark::kMillisecond);

void BM_EngineOnly(benchmark::State& state) {
  Scratch s;
  pkg::types::GossRenderSpecs specs;
  specs.RenderedOutputPath = s.dir + "/rendered-goss.yaml";
  if (!internal::goss::Render(&specs)) state.SkipWithError("render failed");
  auto vars = internal::goss::inlineVarsFromManifest(s.dir + "/manifest.json", "");
  if (!vars) state.SkipWithError("manifest");
  for (auto _ : state) {
    auto config = platform::servertest::NewConfig(s.dir + "/goss-templates/goss.yaml",
                                                  s.dir + "/goss-templates/goss-vars.yaml", *vars);
    if (!config) state.SkipWithError(config.error().Message().c_str());
    auto out = platform::servertest::Render(*config);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EngineOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// Marshalling, cache-key computation and cache look-up of a 200-vertex graph, and the no-op
// re-solve of a 200-vertex graph on the in-process engine (everything comes from the cache).
//
//   build/bin/bench_buildengine [--benchmark_filter=...]
// The "per_vertex" counter is the time of one vertex's share.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/buildengine/client/client.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/solver/solver.h"

namespace platform::buildengine {
namespace {

constexpr int kVertices = 200;

/// A graph shaped like an image bake: RUN steps and file steps in turn on one root, each file
/// step also copying from a side state; 200 vertices.
llb::State BakeLikeGraph() {
  llb::State side = llb::Scratch().Mkfile("/payload", 0644, std::string(4096, 'p'));
  llb::State st = llb::Local("rootfs");
  for (int i = 0; i < (kVertices - 2) / 2; ++i) {  // two vertices each, besides the two sources
    st = st.Run(fmt::format("sh -c 'echo step {} >> /var/log/steps'", i)).Root();
    st = st.Mkfile(fmt::format("/etc/conf.d/{}.conf", i), 0644, fmt::format("value={}\n", i))
             .Copy(side, "/payload", fmt::format("/opt/payload-{}", i));
  }
  return st;
}

/// A graph of 200 vertices that needs no runtime: files merged one by one into a tree.
llb::State FileGraph() {
  llb::State st = llb::Scratch().Mkfile("/f0", 0644, "0");
  for (int i = 1; i < kVertices / 2; ++i) st = llb::Merge({st, llb::Scratch().Mkfile(fmt::format("/f{}", i), 0644, "x")});
  return st.Mkdir("/last", 0755);
}

class NullBackend final : public solver::Backend {
 public:
  errors::Result<std::string> ResolveSource(const definition::SourceOp&, const session::Session&) override {
    return std::string("sha256:content");
  }
  errors::Result<std::vector<std::string>> Exec(const definition::Vertex& v, const std::vector<std::string>&,
                                                const session::Session&,
                                                const std::function<void(int, std::string_view)>&) override {
    return std::vector<std::string>(static_cast<size_t>(v.op.NumOutputs()), v.digest);
  }
};

void PerVertex(benchmark::State& state, int vertices) {
  state.counters["per_vertex"] =
      benchmark::Counter(vertices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Marshal200(benchmark::State& state) {
  llb::State graph = BakeLikeGraph();
  int n = 0;
  for (auto _ : state) {
    auto def = graph.Marshal();
    n = static_cast<int>(def->Vertices().size());
    benchmark::DoNotOptimize(def);
  }
  PerVertex(state, n);
}
BENCHMARK(BM_Marshal200)->Unit(benchmark::kMicrosecond);

void BM_CacheKeys200(benchmark::State& state) {
  auto def = *BakeLikeGraph().Marshal();
  NullBackend backend;
  solver::MemoryCache cache;
  solver::Solver s(backend, cache);
  session::Session sess;
  for (auto _ : state) benchmark::DoNotOptimize(s.CacheKeys(def, sess));
  PerVertex(state, static_cast<int>(def.Vertices().size()));
}
BENCHMARK(BM_CacheKeys200)->Unit(benchmark::kMicrosecond);

void BM_CacheLookup200(benchmark::State& state) {
  auto def = *BakeLikeGraph().Marshal();
  NullBackend backend;
  solver::MemoryCache cache;
  solver::Solver s(backend, cache);
  session::Session sess;
  auto keys = *s.CacheKeys(def, sess);
  for (const auto& [d, k] : keys) cache.Save(k, {d});
  for (auto _ : state)
    for (const auto& [d, k] : keys) benchmark::DoNotOptimize(cache.Lookup(k));
  PerVertex(state, static_cast<int>(keys.size()));
}
BENCHMARK(BM_CacheLookup200)->Unit(benchmark::kMicrosecond);

/// Marshal, key and solve a fully cached graph with a backend that does nothing.
void BM_NoopSolve200(benchmark::State& state) {
  llb::State graph = BakeLikeGraph();
  NullBackend backend;
  solver::MemoryCache cache;
  solver::Solver s(backend, cache);
  session::Session sess;
  (void)s.Solve(*graph.Marshal(), sess);
  for (auto _ : state) {
    auto def = graph.Marshal();
    benchmark::DoNotOptimize(s.Solve(*def, sess));
  }
  PerVertex(state, kVertices);
}
BENCHMARK(BM_NoopSolve200)->Unit(benchmark::kMicrosecond);

/// The same on the real engine: native snapshots on disk, a 200-vertex graph solved once, then
/// re-solved with every vertex from the cache and no export.
void BM_EngineNoopResolve200(benchmark::State& state) {
  char tmpl[] = "/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  control::Options o;
  o.state_dir = dir + "/state";
  auto controller = control::Controller::Open(o);
  if (!controller) {
    state.SkipWithError(controller.error().Message().c_str());
    return;
  }
  auto client = client::NewEmbeddedClient(**controller);
  auto def = *FileGraph().Marshal();
  auto first = client->Solve(def, {}, nullptr);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client->Solve(def, {}, nullptr));
  PerVertex(state, static_cast<int>(def.Vertices().size()));
  client.reset();
  controller->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineNoopResolve200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace platform::buildengine

BENCHMARK_MAIN();

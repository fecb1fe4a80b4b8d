// Marshalling, cache-key computation and cache look-up of a 200-vertex graph, the no-op
// re-solve of a 200-vertex graph on the in-process engine (everything comes from the cache) and a
// cache hit there (the SQLite record and the snapshot check), per snapshotter, the no-op re-solve
// over an unchanged 1 GiB local source, and the cost of one RUN step against the size of the
// root it runs on, per snapshotter; the export of a cached root file system (its files checked
// against what was recorded of them), the first one (which records them) and a later one.
//
//   build/bin/bench_buildengine [--benchmark_filter=...]
//   build/bin/bench_buildengine --benchmark_filter=RunStepOnRoot   (as root; runc and busybox)
// The "per_vertex" counter is the time of one vertex's share. For RunStepOnRoot/<name>/<MiB> the
// time is the step's own (from its start to its committed snapshot, runc included) and
// "written_MiB" is what one step adds to the engine's disk. The "_linked" cases give every file of
// the root a second name.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <random>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/buildengine/client/client.h"
#include "platform/buildengine/control/contents.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/solver/solver.h"
#include "platform/buildengine/worker/testroot.h"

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

/// The same on the real engine: snapshots on disk, a 200-vertex graph solved once, then
/// re-solved with every vertex from the cache and no export.
void BM_EngineNoopResolve200(benchmark::State& state, const char* snapshotter) {
  char tmpl[] = "/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  control::Options o;
  o.state_dir = dir + "/state";
  o.snapshotter = snapshotter;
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
BENCHMARK_CAPTURE(BM_EngineNoopResolve200, native, "native")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineNoopResolve200, overlayfs, "overlayfs")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineNoopResolve200, fuse_overlayfs, "fuse-overlayfs")->Unit(benchmark::kMillisecond);

/// A cache hit on the real engine, per vertex: the SQLite record and the check that its
/// snapshots are still there, for each of the 200 vertices of a solved graph.
void BM_EngineCacheHit(benchmark::State& state, const char* snapshotter) {
  char tmpl[] = "/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  control::Options o;
  o.state_dir = dir + "/state";
  o.snapshotter = snapshotter;
  auto controller = control::Controller::Open(o);
  if (!controller) {
    state.SkipWithError(controller.error().Message().c_str());
    return;
  }
  auto client = client::NewEmbeddedClient(**controller);
  // Every vertex runs once and so has its record.
  auto def = *FileGraph().Marshal();
  if (auto first = client->Solve(def, {}, nullptr); !first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  auto keys = (*controller)->CacheKeys(def, session::Session{});
  if (!keys) {
    state.SkipWithError(keys.error().Message().c_str());
    return;
  }
  std::vector<std::string> hits;
  for (const auto& [d, k] : *keys)
    if ((*controller)->Cache().Lookup(k)) hits.push_back(k);
  for (auto _ : state)
    for (const auto& k : hits) benchmark::DoNotOptimize((*controller)->Cache().Lookup(k));
  PerVertex(state, static_cast<int>(hits.size()));
  state.counters["hits"] = static_cast<double>(hits.size());
  client.reset();
  controller->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_EngineCacheHit, native, "native")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineCacheHit, overlayfs, "overlayfs")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineCacheHit, fuse_overlayfs, "fuse-overlayfs")->Unit(benchmark::kMicrosecond);

/// Fills ctx with 1 GiB: 32 directories of 32 files of 1 MiB, each file different.
void MakeLocalTree1GiB(const std::string& ctx) {
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int d = 0; d < 32; ++d) {
    std::filesystem::create_directories(fmt::format("{}/d{}", ctx, d));
    for (int f = 0; f < 32; ++f) {
      chunk[0] = static_cast<char>(f);
      chunk[1] = static_cast<char>(d);
      std::ofstream(fmt::format("{}/d{}/f{}", ctx, d, f), std::ios::binary) << chunk;
    }
  }
}

/// A no-op re-solve of a graph on a 1 GiB local source (1024 files of 1 MiB) that did not change:
/// the files' stamps stand for their contents, nothing is read again.
void BM_EngineNoopResolveLocal1GiB(benchmark::State& state) {
  char tmpl[] = "/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string ctx = dir + "/ctx";
  MakeLocalTree1GiB(ctx);
  control::Options o;
  o.state_dir = dir + "/state";
  o.snapshotter = "overlayfs";
  auto controller = control::Controller::Open(o);
  if (!controller) {
    state.SkipWithError(controller.error().Message().c_str());
    return;
  }
  auto client = client::NewEmbeddedClient(**controller);
  auto def = *llb::Local("ctx").Mkdir("/built", 0755).Marshal();
  client::SolveOpt opt;
  opt.local_mounts["ctx"] = {ctx, {}, {}};
  auto first = client->Solve(def, opt, nullptr);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client->Solve(def, opt, nullptr));
  client.reset();
  controller->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineNoopResolveLocal1GiB)->Unit(benchmark::kMillisecond);

/// The same re-solve by a new engine each time (opened on the same state directory, as a new
/// process would): the digests kept in its database stand for the files' contents.
void BM_NewEngineNoopResolveLocal1GiB(benchmark::State& state) {
  char tmpl[] = "/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string ctx = dir + "/ctx";
  MakeLocalTree1GiB(ctx);
  // Digests of files changed within the last second are not kept: let them settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  control::Options o;
  o.state_dir = dir + "/state";
  o.snapshotter = "overlayfs";
  auto def = *llb::Local("ctx").Mkdir("/built", 0755).Marshal();
  client::SolveOpt opt;
  opt.local_mounts["ctx"] = {ctx, {}, {}};
  auto solve_once = [&]() -> errors::Status {
    auto controller = control::Controller::Open(o);
    if (!controller) return errors::Fail(controller.error());
    auto client = client::NewEmbeddedClient(**controller);
    auto r = client->Solve(def, opt, nullptr);
    if (!r) return errors::Fail(r.error());
    return {};
  };
  if (auto st = solve_once(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(solve_once());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NewEngineNoopResolveLocal1GiB)->Unit(benchmark::kMillisecond);

/// Bytes the files under dir take on disk, each inode once; mounts below dir are not entered.
uint64_t DiskUsage(const std::string& dir) {
  namespace fs = std::filesystem;
  struct stat top;
  if (lstat(dir.c_str(), &top) != 0) return 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; it != end;
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_dev != top.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    if (seen.insert({st.st_dev, st.st_ino}).second) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

/// A RUN step that writes one small file, on a root of busybox and root_mib MiB of incompressible
/// data in 1 MiB files. The root is made once by a step of its own; every measured step differs
/// from the others, so none comes from the cache.
void BM_RunStepOnRoot(benchmark::State& state, const char* snapshotter, bool linked = false) {
  if (geteuid() != 0 || access(worker::testing::kBusybox, X_OK) != 0) {
    state.SkipWithError("needs root and busybox");
    return;
  }
  namespace fs = std::filesystem;
  char tmpl[] = "/var/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string rootfs = dir + "/rootfs";
  worker::testing::MakeBusyboxRoot(rootfs, {"sh", "dd", "mkdir", "echo", "seq", "ln"});
  for (const char* d : {"dev", "proc", "sys", "etc", "tmp"}) fs::create_directories(rootfs + "/" + d);
  for (const char* f : {"etc/resolv.conf", "etc/hosts"}) std::ofstream(rootfs + "/" + f);

  control::Options o;
  o.state_dir = dir + "/state";
  o.snapshotter = snapshotter;
  auto controller = control::Controller::Open(o);
  if (!controller) {
    state.SkipWithError(controller.error().Message().c_str());
    fs::remove_all(dir);
    return;
  }
  auto client = client::NewEmbeddedClient(**controller);
  client::SolveOpt opt;
  opt.local_mounts["rootfs"] = {rootfs, {}, {}};
  const auto root_mib = state.range(0);
  llb::State root = llb::Local("rootfs").Run(fmt::format(
      "sh -c 'mkdir -p /data && for i in $(seq 1 {}); do dd if=/dev/urandom of=/data/$i bs=1M count=1 2>/dev/null; {} done'",
      root_mib, linked ? "ln /data/$i /data/$i.again;" : "")).Root();
  if (auto r = client->Solve(*root.Marshal(), opt, nullptr); !r) {
    state.SkipWithError(r.error().Message().c_str());
    client.reset();
    controller->reset();
    fs::remove_all(dir);
    return;
  }

  const std::string snapshots = o.state_dir + "/snapshots";
  uint64_t written = 0;
  int step = 0;
  for (auto _ : state) {
    auto def = root.Run(fmt::format("sh -c 'echo {} > /step'", step++)).Root().Marshal();
    uint64_t before = DiskUsage(snapshots);
    client::StatusChannel ch;
    std::optional<session::Clock::duration> took;
    std::thread reader([&] {
      while (auto st = ch.Next())
        for (const auto& v : st->vertexes)
          if (v.digest == def->Result()->digest && v.started && v.completed) took = *v.completed - *v.started;
    });
    auto r = client->Solve(*def, opt, &ch);
    reader.join();
    if (!r || !took) {
      state.SkipWithError(r ? "the step reported no times" : r.error().Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    written += DiskUsage(snapshots) - before;
  }
  state.counters["root_MiB"] = static_cast<double>(root_mib);
  state.counters["written_MiB"] =
      benchmark::Counter(static_cast<double>(written) / (1 << 20), benchmark::Counter::kAvgIterations);
  client.reset();
  controller->reset();
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_RunStepOnRoot, overlayfs, "overlayfs")
    ->Arg(0)->Arg(256)->Arg(1024)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunStepOnRoot, fuse_overlayfs, "fuse-overlayfs")
    ->Arg(0)->Arg(256)->Arg(1024)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
// Every file of the root with a second name: what that costs where the overlay cannot index its
// copies (run under "unshare -Urm" to see the kernel's overlay as a rootless engine has it).
BENCHMARK_CAPTURE(BM_RunStepOnRoot, overlayfs_linked, "overlayfs", true)
    ->Arg(0)->Arg(4)->Arg(256)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunStepOnRoot, fuse_overlayfs_linked, "fuse-overlayfs", true)
    ->Arg(0)->Arg(256)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunStepOnRoot, native, "native")
    ->Arg(0)->Arg(256)->Arg(1024)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

/// A tree shaped like an OS image's root: files of 64 B to 256 KiB (the size's logarithm
/// uniform: some 31 KiB on average, about 600 MiB in all), a twentieth of them symbolic links,
/// in folders of 50, each file different. With a seed other than 0 every fifth file gets other
/// bytes of another length (and nothing else is made): a later step's rewrites.
void MakeRootTree(const std::string& dir, int files, uint32_t seed) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> log_size(6, 18);
  std::string data(256 << 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < files; ++i) {
    const std::string folder = fmt::format("{}/usr/d{}", dir, i / 50);
    const std::string path = fmt::format("{}/f{}", folder, i);
    size_t size = static_cast<size_t>(std::exp2(log_size(rng)));
    if (i % 50 == 0) std::filesystem::create_directories(folder);
    if (i % 20 == 19) {
      if (seed == 0) std::filesystem::create_symlink(fmt::format("f{}", i - 1), path);
      continue;
    }
    if (seed != 0 && i % 5 != 0) continue;
    if (seed != 0) size = size / 2 + 1;
    std::ofstream out(path, std::ios::binary);
    const uint32_t stamp = static_cast<uint32_t>(i) * 2246822519u + seed;
    out.write(reinterpret_cast<const char*>(&stamp), sizeof stamp);
    out.write(data.data(), static_cast<std::streamsize>(std::min(size, data.size())));
  }
}

/// The export, into a tar stream that goes nowhere, of a cached root file system laid out as a
/// bake's: a root of 20,000 files, every fifth rewritten by a step above it and every 200th
/// removed by the next. Every file the export shows is read to be checked; with records the
/// first time (the records are cleared before each run) or checked against them.
void BM_ExportCachedRoot(benchmark::State& state, const char* snapshotter, bool first) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  constexpr int kFiles = 20000;
  char tmpl[] = "/var/tmp/buildengine-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  MakeRootTree(dir + "/root", kFiles, 0);
  MakeRootTree(dir + "/upper", kFiles, 7);
  control::Options o;
  o.state_dir = dir + "/state";
  o.snapshotter = snapshotter;
  auto controller = control::Controller::Open(o);
  auto records = control::ExportedFiles::Open(o.state_dir + "/cache.db");
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!controller || !records || null < 0) {
    state.SkipWithError(controller ? "cannot open the records or /dev/null" : controller.error().Message().c_str());
    fs::remove_all(dir);
    return;
  }
  llb::State st = llb::Merge({llb::Local("root"), llb::Local("upper")});
  for (int i = 0; i < kFiles; i += 200) st = st.Rm(fmt::format("/usr/d{}/f{}", i / 50, i + 1));
  auto def = *st.Marshal();
  client::SolveOpt opt;
  opt.local_mounts["root"] = {dir + "/root", {}, {}};
  opt.local_mounts["upper"] = {dir + "/upper", {}, {}};
  opt.exports.push_back({"tar", {}, null, ""});
  auto client = client::NewEmbeddedClient(**controller);
  if (auto r = client->Solve(def, opt, nullptr); !r) {
    state.SkipWithError(r.error().Message().c_str());
  } else {
    for (auto _ : state) {
      if (first) {
        state.PauseTiming();
        (*records)->Clear();
        state.ResumeTiming();
      }
      auto again = client->Solve(def, opt, nullptr);
      if (!again) {
        state.SkipWithError(again.error().Message().c_str());
        break;
      }
    }
  }
  state.counters["files"] = kFiles;
  close(null);
  client.reset();
  records->reset();
  controller->reset();
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_ExportCachedRoot, overlayfs_first, "overlayfs", true)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportCachedRoot, overlayfs, "overlayfs", false)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportCachedRoot, fuse_overlayfs_first, "fuse-overlayfs", true)
    ->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportCachedRoot, fuse_overlayfs, "fuse-overlayfs", false)
    ->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportCachedRoot, native_first, "native", true)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportCachedRoot, native, "native", false)
    ->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace platform::buildengine

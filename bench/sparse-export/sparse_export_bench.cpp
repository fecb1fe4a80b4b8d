// The local export of a disk image of 4 GiB that holds about 100 MiB (a freshly made root file
// system looks like this): the copy into a snapshot and the export to a host directory.
//
//   build/bin/bench_sparse_export [--benchmark_filter=...]   (run where TMPDIR is on the disk
//                                                            under test; ext4 has no block sharing)
// "allocated_MiB" is what the written copy takes on the host's disk; both it and the time follow
// the data, not the apparent size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/buildengine/exporter/exporter.h"
#include "platform/buildengine/fsutil/copy.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::buildengine;

constexpr off_t kMiB = off_t{1} << 20;
constexpr off_t kImageSize = 4096 * kMiB;
constexpr int kDataMiB = 100;

/// A directory holding root.img: 4 GiB apparent, 100 MiB of data in 1 MiB pieces spread over it.
struct Fixture {
  std::string dir;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "sparse-export-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_directories(dir + "/tree");
    int fd = open((dir + "/tree/root.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(kMiB);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < kDataMiB; ++i) (void)!pwrite(fd, chunk.data(), chunk.size(), (kImageSize / kDataMiB) * i);
    (void)!ftruncate(fd, kImageSize);
    close(fd);
  }
  ~Fixture() { fs::remove_all(dir); }
};

double AllocatedMiB(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_blocks) * 512 / kMiB : -1;
}

void BM_CopyIntoSnapshot(benchmark::State& state) {
  Fixture f;
  double allocated = 0;
  for (auto _ : state) {
    fs::remove_all(f.dir + "/snap");
    if (auto s = fsutil::CopyEntry(f.dir + "/tree", f.dir + "/snap"); !s) state.SkipWithError(s.error().Message().c_str());
    allocated = AllocatedMiB(f.dir + "/snap/root.img");
  }
  state.counters["allocated_MiB"] = allocated;
  state.counters["apparent_MiB"] = static_cast<double>(kImageSize / kMiB);
}
BENCHMARK(BM_CopyIntoSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LocalExport(benchmark::State& state) {
  Fixture f;
  double allocated = 0;
  for (auto _ : state) {
    fs::remove_all(f.dir + "/out");
    if (auto s = exporter::WriteLocal(f.dir + "/tree", f.dir + "/out"); !s) state.SkipWithError(s.error().Message().c_str());
    allocated = AllocatedMiB(f.dir + "/out/root.img");
  }
  state.counters["allocated_MiB"] = allocated;
  state.counters["apparent_MiB"] = static_cast<double>(kImageSize / kMiB);
}
BENCHMARK(BM_LocalExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

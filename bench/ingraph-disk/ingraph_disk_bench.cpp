// A 20 GiB raw disk assembled from sparse partition images that hold 1 GiB of data together:
// placing the images and hashing the finished disk, against the host's sha256sum.
//
//   build/bin/bench_ingraph_disk   (run where TMPDIR is on the disk under test)
// "allocated_MiB" is what the disk takes on the host: it follows the data, not the 20 GiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/disk/ingraph/place.h"

namespace {

namespace fs = std::filesystem;
using internal::disk::ingraph::Placement;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDisk = 20480 * kMiB;

struct Fixture {
  std::string dir;
  std::vector<Placement> placements;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "ingraph-disk-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    std::vector<char> chunk(kMiB);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    // boot: 512 MiB holding 128 MiB; root: 19 GiB holding 896 MiB, in 1 MiB pieces spread out.
    struct Image {
      const char* name;
      uint64_t start, size, data_mib;
    };
    for (auto img : {Image{"boot.img", 201 * kMiB, 512 * kMiB, 128}, Image{"root.img", 713 * kMiB, 19456 * kMiB, 896}}) {
      std::string path = dir + "/" + img.name;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (ftruncate(fd, static_cast<off_t>(img.size)) != 0) std::abort();
      const uint64_t stride = img.size / img.data_mib;
      for (uint64_t i = 0; i < img.data_mib; ++i)
        if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i * stride)) != static_cast<ssize_t>(kMiB))
          std::abort();
      close(fd);
      placements.push_back({img.start, img.size, path});
    }
  }
  ~Fixture() { fs::remove_all(dir); }
  std::string FreshDisk() const {
    std::string disk = dir + "/disk.img";
    fs::remove(disk);
    int fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ftruncate(fd, static_cast<off_t>(kDisk)) != 0) std::abort();
    close(fd);
    return disk;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_PlaceImages(benchmark::State& state) {
  auto& f = Shared();
  std::string disk;
  for (auto _ : state) {
    state.PauseTiming();
    disk = f.FreshDisk();
    state.ResumeTiming();
    if (!internal::disk::ingraph::PlaceImages(disk, f.placements)) state.SkipWithError("place failed");
  }
  struct stat st {};
  stat(disk.c_str(), &st);
  state.counters["allocated_MiB"] = static_cast<double>(st.st_blocks) * 512 / kMiB;
}
BENCHMARK(BM_PlaceImages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Checksum(benchmark::State& state) {
  auto& f = Shared();
  std::string disk = f.FreshDisk();
  if (!internal::disk::ingraph::PlaceImages(disk, f.placements)) state.SkipWithError("place failed");
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!internal::disk::ingraph::FileChecksum(disk)) state.SkipWithError("checksum failed");
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(("sha256sum " + disk + " > /dev/null").c_str()) != 0) state.SkipWithError("sha256sum failed");
  double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["speed_vs_sha256sum"] = theirs / ours;
}
BENCHMARK(BM_Checksum)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Tail of a 1 GiB datastore file (sparse, its last 100 KiB log lines) through the datastore file
// reader, from the stand-in file service on 127.0.0.1, plain HTTP:
//   Tail/lines:    the last 10 lines of 80 bytes: the last block alone;
//   Tail/longline: the last 2 lines, the one before the last 60 KiB long: four blocks from the
//                  end, each asked for alone.
//
//   build/bin/bench_datastore_tail [--benchmark_filter=...]
//
// Counters, per Tail and the read of what it placed the reader at: "requests" and "fetched_KiB"
// (GET bytes the service sent, from its request log, HEAD included in the count), "blocks" (GETs
// of a 16 KiB block), and "peak_heap_KiB": the most the calling thread held on the heap at once
// through operator new (the reader's block and lines; libcurl's own buffers are not counted).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_file.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"

namespace {
thread_local long long held = 0;
thread_local long long peak = 0;
}  // namespace

// What the calling thread holds: every allocation counts on the thread that makes it and every
// release on the thread that makes it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  held += static_cast<long long>(malloc_usable_size(p));
  peak = std::max(peak, held);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) held -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace obj = stratolink::object;
namespace soap = stratolink::oxla25::soap;
namespace standin = stratolink::oxla25::soap::testing;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

std::string Lines(std::size_t bytes, std::size_t line) {
  std::string out;
  while (out.size() + line <= bytes)
    out += std::string(line - 1, char('a' + out.size() % 26)) + "\n";
  return out;
}

void Tail(benchmark::State& state, const std::string& tail, int n) {
  auto files = standin::StartFileService();
  files->On("/folder/vm1/vm1.log",
            {.content = standin::Content{.size = kSize, .seed = 0, .tail = tail}});
  auto c = std::make_shared<stratolink::oxla25::Client>();
  c->Soap = soap::Client::New(*platform::gourl::Parse(files->URL("/sdk")), false);
  auto ds = obj::NewDatastore(c, {"Datastore", "datastore-1", ""});
  ds->InventoryPath = "/dc1/datastore/ds1";
  ds->DatacenterPath = "/dc1";
  std::string buf(64 << 10, '\0');
  std::size_t got = 0;
  long long heap = 0;
  for (auto _ : state) {
    const long long base = held;
    peak = held;
    auto f = ds->Open(platform::context::Context::Background(), "vm1/vm1.log");
    if (auto st = f->Tail(n); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    for (;;) {
      auto r = f->Read(buf.data(), buf.size());
      if (!r || *r == 0) break;
      got += *r;
    }
    f.reset();
    heap = std::max(heap, peak - base);
  }
  const auto reqs = files->Requests();
  std::uint64_t sent = 0;
  int blocks = 0;
  for (const auto& r : reqs) {
    sent += r.sent;
    if (r.method == "GET" && r.range != "" && r.sent == obj::DatastoreFile::kTailBlock) ++blocks;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(reqs.size()) / runs;
  state.counters["fetched_KiB"] = static_cast<double>(sent) / 1024.0 / runs;
  state.counters["blocks"] = blocks / runs;
  state.counters["delivered_B"] = static_cast<double>(got) / runs;
  state.counters["peak_heap_KiB"] = static_cast<double>(heap) / 1024.0;
}

void BM_TailLines(benchmark::State& state) { Tail(state, Lines(100 << 10, 80), 10); }
void BM_TailLongLine(benchmark::State& state) {
  Tail(state, Lines(40 << 10, 80) + std::string(60 << 10, 'L') + "\nlast\n", 2);
}
BENCHMARK(BM_TailLines)->Name("Tail/lines")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailLongLine)->Name("Tail/longline")->Unit(benchmark::kMicrosecond);

}  // namespace

// 1 GiB from memory through a counting reader in reads of 256 KiB, into a sink that drains its
// channel on a task of its own: every read hands one report to the sink and one to the rate
// loop, each a rendezvous between threads. Bytes per second of the whole transfer, Done and the
// end of the reader's tasks included.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/wait/task.h"
#include "stratolink/oxla25/progress/progress.h"

namespace {

namespace progress = stratolink::oxla25::progress;
namespace wait = platform::wait;

constexpr std::int64_t kTotal = std::int64_t{1} << 30;
constexpr std::size_t kRead = std::size_t{256} << 10;

void BM_CountingReader1GiB(benchmark::State& state) {
  const std::string block(kRead, 'x');
  std::string buf(kRead, '\0');
  for (auto _ : state) {
    auto drained = std::make_shared<std::atomic<std::int64_t>>(0);
    auto sink = std::make_shared<progress::SinkFunc>([drained] {
      progress::Channel ch;
      wait::Go([ch, drained] {
        while (ch.Receive()) drained->fetch_add(1, std::memory_order_relaxed);
      });
      return ch;
    });
    std::int64_t left = kTotal;
    progress::Source source = [&](char* out, std::size_t n) -> platform::errors::Result<std::size_t> {
      const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(left));
      std::memcpy(out, block.data(), k);
      left -= static_cast<std::int64_t>(k);
      return k;
    };
    auto r = progress::NewReader(platform::context::Context::Background(), sink, source, kTotal);
    std::int64_t read = 0;
    for (;;) {
      auto n = r->Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
      if (*n == 0) break;
      read += static_cast<std::int64_t>(*n);
    }
    r->Done(std::nullopt);
    while (wait::RunningTasks() > 0) std::this_thread::yield();
    if (read != kTotal || drained->load() != kTotal / static_cast<std::int64_t>(kRead) + 2)
      state.SkipWithError("bytes or reports lost");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CountingReader1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

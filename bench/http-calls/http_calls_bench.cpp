// 1,000 sequential small calls on loopback through the HTTP client: a post of a small envelope,
// a small reply read whole, on one kept-alive connection. The median call must stay at or
// below 0.3 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/support/latency.h"
#include "platform/http/http.h"
#include "platform/testing/server/http_server.h"

namespace {

namespace http = platform::http;
namespace server = platform::testing::server;

// One benchmark iteration is this many calls, so the time the framework prints is for a batch of
// 1,000 and not for one call. The latency of a single call comes from the samples gathered in ms.
constexpr int kCalls = 1000;

void BM_SequentialSmallCalls(benchmark::State& state) {
  auto srv = server::HttpServer::Start({}, [](const server::HttpRequest&) {
    return server::HttpResponse{.content_type = "text/xml; charset=utf-8",
                                .body = "<Envelope><Body><CurrentTimeResponse><returnval>2026-01-01T00:00:00Z"
                                        "</returnval></CurrentTimeResponse></Body></Envelope>"};
  });
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    return;
  }
  http::Client client;
  const std::string url = fmt::format("http://127.0.0.1:{}/sdk", (*srv)->port());
  const std::string envelope = "<Envelope><Body><CurrentTime><_this type=\"ServiceInstance\">ServiceInstance</_this>"
                               "</CurrentTime></Body></Envelope>";
  const auto ctx = platform::context::Context::Background();
  std::vector<double> ms;
  ms.reserve(kCalls);
  for (auto _ : state) {
    // Each iteration drops the samples of the one before, so after the three iterations the report
    // covers the last 1,000 calls only.
    ms.clear();
    for (int i = 0; i < kCalls; ++i) {
      auto start = std::chrono::steady_clock::now();
      http::Request req{.method = "POST", .url = url};
      req.header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
      req.header.Set("SOAPAction", "urn:oxla25/8.0.3.0");
      // The view is the read position in the envelope. It is held through a shared pointer so that
      // copies of the body callback advance one position. It points into envelope, which must
      // outlive the call.
      auto rest = std::make_shared<std::string_view>(envelope);
      req.body = [rest](char* buf, std::size_t n) -> platform::errors::Result<std::size_t> {
        // Once the view is empty k is 0, and that zero-length read is what ends the body.
        std::size_t k = std::min(n, rest->size());
        std::memcpy(buf, rest->data(), k);
        rest->remove_prefix(k);
        return k;
      };
      auto st = client.Do(ctx, std::move(req), [](http::Response& r) -> platform::errors::Status {
        auto body = r.ReadAll();
        if (!body) return platform::errors::Fail(body.error());
        benchmark::DoNotOptimize(body);
        return {};
      });
      if (!st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  bench::support::ReportLatency(state, ms);
  // This counts over all three iterations: 1 means that the 3,000 calls shared one connection, and
  // a higher number means that the client had to connect again.
  state.counters["connections"] = (*srv)->accepted();
}
BENCHMARK(BM_SequentialSmallCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// 1,000 sequential small calls on loopback through the SOAP client's RoundTrip: the request
// record written as an envelope, posted, and the small reply envelope read into the API's call body.
// The median call must stay at or below 0.3 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bench/support/latency.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTime.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeBody.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace {

namespace soap = stratolink::oxla25::soap;
namespace types = stratolink::oxla25::types;

constexpr int kCalls = 1000;

void BM_SequentialRoundTrips(benchmark::State& state) {
  auto standin = soap::testing::Standin::Start();
  if (!standin) {
    state.SkipWithError(standin.error().Message().c_str());
    return;
  }
  auto& s = **standin;
  s.OnMethod("QueryDateTime", soap::testing::Reply{.body = soap::testing::Standin::Envelope(
                                                       "<QueryDateTimeResponse xmlns=\"urn:oxla25\"><returnval>"
                                                       "2026-01-01T00:00:00Z</returnval></QueryDateTimeResponse>")});
  auto u = platform::gourl::Parse(s.URL());
  auto client = soap::Client::New(*u, false);
  client->Namespace = "urn:oxla25";
  client->Version = "8.0.3.0";
  client->Cookie = [c = client.get()] { return c->SessionCookie(); };
  types::QueryDateTimeBody req;
  types::QueryDateTime call;
  call.This = types::ManagedObjectReference{.Type = "HostDateTimeSystem", .Value = "dateTimeSystem"};
  req.Req.emplace(call);
  const auto ctx = platform::context::Context::Background();
  std::vector<double> ms;
  ms.reserve(kCalls);
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kCalls; ++i) {
      auto start = std::chrono::steady_clock::now();
      types::QueryDateTimeBody res;
      soap::Body reply = soap::Body::Of(res);
      auto st = client->RoundTrip(ctx, soap::Body::Of(req), reply);
      if (!st || !res.Res) {
        state.SkipWithError(st ? "no result" : st.error().Message().c_str());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  bench::support::ReportLatency(state, ms);
  state.counters["connections"] = s.Server().accepted();
}
BENCHMARK(BM_SequentialRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

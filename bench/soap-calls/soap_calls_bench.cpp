// 1,000 sequential small calls on loopback through the SOAP client's RoundTrip: the request
// record written as an envelope, posted, and the small reply envelope read into the API's call body;
// then the same calls in the JSON protocol. The median call must stay at or below 0.3 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/testing/counting_new.h"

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

// 1,000 calls of QueryDateTime in the protocol asked for, one after the other.
void SequentialCalls(benchmark::State& state, bool json) {
  auto standin = soap::testing::Standin::Start();
  if (!standin) {
    state.SkipWithError(standin.error().Message().c_str());
    return;
  }
  auto& s = **standin;
  s.OnMethod("QueryDateTime", soap::testing::Reply{.body = soap::testing::Standin::Envelope(
                                                       "<QueryDateTimeResponse xmlns=\"urn:oxla25\"><returnval>"
                                                       "2026-01-01T00:00:00Z</returnval></QueryDateTimeResponse>")});
  s.OnJSON("QueryDateTime", soap::testing::JSONReply{.body = "\"2026-01-01T00:00:00Z\""});
  auto u = platform::gourl::Parse(s.URL());
  auto client = soap::Client::New(*u, false);
  client->Namespace = "urn:oxla25";
  client->Version = "8.0.3.0";
  if (json)
    client->UseJSON(true);
  else
    client->Cookie = [c = client.get()] { return c->SessionCookie(); };
  types::QueryDateTimeBody req;
  types::QueryDateTime call;
  call.This = types::ManagedObjectReference{.Type = "HostDateTimeSystem", .Value = "dateTimeSystem"};
  req.Req.emplace(call);
  const auto ctx = platform::context::Context::Background();
  std::vector<double> ms;
  ms.reserve(kCalls);
  long allocations = 0, own = 0;
  for (auto _ : state) {
    ms.clear();
    const long before = platform::testing::allocations.load();
    const long own_before = platform::testing::thread_allocations;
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
    allocations = platform::testing::allocations.load() - before;
    own = platform::testing::thread_allocations - own_before;
  }
  bench::support::ReportLatency(state, ms);
  // Of the whole process, the stand-in's threads included, and of the calling thread: the client's.
  state.counters["allocations_per_call"] = double(allocations) / kCalls;
  state.counters["client_allocations_per_call"] = double(own) / kCalls;
  state.counters["connections"] = s.Server().accepted();
}

void BM_SequentialRoundTrips(benchmark::State& state) { SequentialCalls(state, false); }
BENCHMARK(BM_SequentialRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SequentialJSONRoundTrips(benchmark::State& state) { SequentialCalls(state, true); }
BENCHMARK(BM_SequentialJSONRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

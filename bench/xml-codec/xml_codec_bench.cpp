// The XML codec on a property-retrieval reply of about 20 MB: decode with the registry as type hook,
// and encode, one thread.

#include <benchmark/benchmark.h>

#include <string>

#include "stratolink/oxla25/types/records/ArrayOfManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfString.gen.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/TaskInfoState.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;
namespace xml = stratolink::oxla25::xml;

// Takes both arguments by value and moves them on, so the temporaries built in Reply's list are
// handed over without copying their strings here.
ty::DynamicProperty Prop(std::string name, rt::Any val) {
  ty::DynamicProperty p;
  p.Name = std::move(name);
  p.Val = std::move(val);
  return p;
}

// Builds objects until their estimated encoded size reaches bytes. The first object is marshalled
// once as a yardstick and the rest are counted as that long, so the result is near the target, not
// exact. With a yardstick of 2,000 bytes and a target of 20,971,520, the loop stops at i = 10,486,
// having made that many objects.
ty::RetrieveResult Reply(std::size_t bytes) {
  ty::RetrieveResult r;
  r.Token = "session-token";
  std::string one;
  // While i is 0 the yardstick is still empty and the product is 0, so the first object is made
  // for any target above 0; a target of 0 gives a reply with no objects.
  for (int i = 0; one.size() * static_cast<std::size_t>(i) < bytes; ++i) {
    ty::ObjectContent oc;
    const std::string id = std::to_string(i);
    oc.Obj = {"VirtualMachine", "vm-" + id, "3c4e5f60-aaaa-bbbb-cccc-0123456789ab"};
    ty::ArrayOfManagedObjectReference ds;
    ds.ManagedObjectReference = {{"Datastore", "datastore-" + id, ""}, {"Datastore", "datastore-2", ""}};
    ty::ArrayOfString tags;
    tags.String = {"production", "web tier", "owner: team " + id};
    // The values mix strings, 32-bit and 64-bit integers, a double, a time, an enumeration, a
    // reference, two arrays and a bool, so one object takes the codec through many value types.
    // The annotation holds < and &, which XML text must escape.
    oc.PropSet = {
        Prop("name", rt::Any::Of("web-server-" + id)),
        Prop("config.annotation", rt::Any::Of(std::string("Serves the <public> site & its API"))),
        Prop("config.hardware.numCPU", rt::Any::Of(std::int32_t{4})),
        Prop("config.hardware.memoryMB", rt::Any::Of(std::int32_t{16384})),
        Prop("summary.storage.committed", rt::Any::Of(std::int64_t{107374182400})),
        Prop("summary.quickStats.overallCpuUsage", rt::Any::Of(1.5e6)),
        Prop("runtime.bootTime", rt::Any::Of(rt::Time{63871286400 + i, 250000000, 0})),
        Prop("runtime.powerState", rt::Any::Of(ty::TaskInfoState{"running"})),
        Prop("parent", rt::Any::Of(ty::ManagedObjectReference{"Folder", "group-v3", ""})),
        Prop("datastore", rt::Any::Of(ds)),
        Prop("tag", rt::Any::Of(tags)),
        Prop("guest.toolsRunning", rt::Any::Of(true)),
    };
    r.Objects.push_back(std::move(oc));
    // Measured after the push, so the yardstick counts the reply's own wrapping and token along
    // with one object.
    if (i == 0) one = *xml::Marshal(r);
  }
  return r;
}

// Built on the first call and kept until the process ends, so the benchmarks share one reply and
// no destructor runs for it at exit.
const ty::RetrieveResult& TheReply() {
  static const ty::RetrieveResult* r = new ty::RetrieveResult(Reply(20 << 20));
  return *r;
}

// Callers fetch it before their timed loop, which keeps the building and marshalling out of the
// measured time.
const std::string& TheDocument() {
  static const std::string* doc = new std::string(*xml::Marshal(TheReply()));
  return *doc;
}

void BM_Decode(benchmark::State& state) {
  const std::string& doc = TheDocument();
  for (auto _ : state) {
    xml::Decoder d(doc);
    // Adapts the registry's pair of type and found flag to the optional the decoder's hook
    // returns; an unknown name becomes nullopt.
    d.TypeFunc = [](std::string_view name) -> std::optional<rt::Type> {
      auto [t, ok] = ty::TypeFunc()(name);
      if (!ok) return std::nullopt;
      return t;
    };
    // Made anew each pass so that every decode fills an empty record; its destruction falls within
    // the timed loop too.
    ty::RetrieveResult r;
    if (!d.Decode(&r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The token reader alone, for telling its cost from the record decoder's.
void BM_Tokens(benchmark::State& state) {
  const std::string& doc = TheDocument();
  for (auto _ : state) {
    xml::Decoder d(doc);
    std::size_t n = 0;
    for (;;) {
      auto t = d.Token();
      if (!t) break;
      ++n;
    }
    // Uses the count, so the compiler cannot drop the counting as dead work.
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Tokens)->Unit(benchmark::kMillisecond);

// Takes the size from its own output, not from TheDocument, so running this benchmark alone never
// builds the shared document. The same reply is encoded each pass, so the last size stands for all
// of them.
void BM_Encode(benchmark::State& state) {
  const ty::RetrieveResult& r = TheReply();
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = xml::Marshal(r);
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

}  // namespace

// Decoding and encoding a property-retrieval reply with type discriminators, as the platform's
// JSON mode sends it: objects with their reference and properties of mixed types, each property
// value in an any-value slot. Sizes from 1,000 to 10,000 objects show whether time grows
// linearly; the largest reply is about 20 MB.

#include <benchmark/benchmark.h>

#include <string>

#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;
namespace json = stratolink::oxla25::json;

// The registry is asked first, so a name known to both it and the primitives gets the registry's
// type. For a name known to neither, the flag is false because the primitive lookup gave an
// invalid type.
std::pair<rt::Type, bool> PlatformTypeFunc(std::string_view name) {
  if (auto [t, ok] = ty::TypeFunc()(name); ok) return {t, true};
  rt::Type t = ty::PrimitiveTypeByName(name);
  return {t, t.valid()};
}

// The two member names must stay equal to those set in DecodeAny, because BM_Decode feeds it text
// written with these options.
json::EncodeOptions Options() {
  json::EncodeOptions o;
  o.discriminator_type_field = "_typeName";
  o.discriminator_value_field = "_value";
  o.discriminator_encode_mode = 3;
  o.type_to_discriminator = ty::QuorbiTypeName;
  return o;
}

ty::RetrieveResult Reply(int objects) {
  ty::RetrieveResult r;
  for (int i = 0; i < objects; ++i) {
    ty::ObjectContent oc;
    oc.Obj.Type = "VirtualMachine";
    oc.Obj.Value = "vm-" + std::to_string(i);
    // Appends to the current oc by reference, so all calls must come before oc is moved into the
    // result at the end of the pass.
    auto prop = [&](const char* name, rt::Any v) {
      ty::DynamicProperty p;
      p.Name = name;
      p.Val = std::move(v);
      oc.PropSet.push_back(std::move(p));
    };
    prop("name", rt::Any::Of(std::string("virtual machine number ") + std::to_string(i)));
    // The C++ type given to Of is the type the any-value holds, so the explicit widths matter:
    // this property is a 32-bit integer and the memory size below a 64-bit one.
    prop("summary.config.numCpu", rt::Any::Of(std::int32_t{i % 64}));
    // Runs through sixteen sizes from 4096 to 65536: object 17 gets 4096 * (17 % 16 + 1) = 8192.
    prop("summary.config.memorySizeMB", rt::Any::Of(std::int64_t{4096} * (i % 16 + 1)));
    prop("summary.quickStats.overallCpuUsage", rt::Any::Of(double(i) * 1.25));
    prop("runtime.powerState", rt::Any::Of(std::string(i % 3 ? "poweredOn" : "poweredOff")));
    prop("config.template", rt::Any::Of(i % 7 == 0));
    ty::ManagedObjectReference host;
    host.Type = "HostSystem";
    host.Value = "host-" + std::to_string(i % 97);
    prop("runtime.host", rt::Any::Of(host));
    rt::List<ty::ManagedObjectReference> datastores;
    for (int d = 0; d < 3; ++d) {
      ty::ManagedObjectReference ds;
      ds.Type = "Datastore";
      // The three names differ within an object and wrap around at 41: object 40 gets
      // datastore-40, datastore-0 and datastore-1.
      ds.Value = "datastore-" + std::to_string((i + d) % 41);
      datastores.push_back(ds);
    }
    prop("datastore", rt::Any::Of(datastores));
    // This value is itself a record with an any-value inside, so the reply also covers one
    // any-value nested in another.
    ty::KeyAnyValue kv;
    kv.Key = "guestinfo.note";
    kv.Value = rt::Any::Of(std::string("a note of some length for object ") + std::to_string(i));
    prop("extra", rt::Any::Of(kv));
    r.Objects.push_back(std::move(oc));
  }
  return r;
}

// Decodes text as any value, its types named by the platform's discriminator members.
void DecodeAny(benchmark::State& state, const std::string& text) {
  json::DecodeState d;
  d.discriminator_type_field = "_typeName";
  d.discriminator_value_field = "_value";
  d.discriminator_to_type = PlatformTypeFunc;
  rt::Any v;
  // Unmarshal is told that the target is a pointer to an any-value, so it gets the address of a
  // pointer, p, which in turn points to v.
  rt::PtrData p{&v};
  auto st = d.Unmarshal(text, rt::PointerTo(rt::EmptyInterface()), &p);
  if (!st) state.SkipWithError(st.error().Message().c_str());
  benchmark::DoNotOptimize(v);
}

void BM_Decode(benchmark::State& state) {
  const std::string text = *json::Marshal(Reply(static_cast<int>(state.range(0))), Options());
  for (auto _ : state) DecodeAny(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Encode(benchmark::State& state) {
  const ty::RetrieveResult reply = Reply(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  const auto opts = Options();
  for (auto _ : state) {
    // The string starts empty on every pass, so the time includes growing it to the full size of
    // the reply.
    std::string out;
    auto st = json::Encode(out, rt::TypeOf<ty::RetrieveResult>(), &reply, opts);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}

// One object of many members into a map: the time per member stays flat as the map grows.
void BM_DecodeMap(benchmark::State& state) {
  // Two members give {"member 0":0,"member 1":1}. The names are all different, so the map ends up
  // with one entry for each member.
  std::string text = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i) text += ',';
    text += "\"member " + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  for (auto _ : state) {
    rt::Map<std::string, std::int32_t> m;
    auto st = json::Unmarshal(text, &m);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Records nested deeply, each with its type member after the next level: time grows with the
// text, not with its square.
void BM_DecodeTypeLast(benchmark::State& state) {
  // For two levels the text is
  // {"key":"k","value":{"key":"k","value":1,"_typeName":"KeyAnyValue"},"_typeName":"KeyAnyValue"}.
  // The outermost record's type thus comes at the very end, after everything nested in it, and a
  // decoder that read the whole remainder again at each level would take quadratic time.
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += R"({"key":"k","value":)";
  text += "1";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += R"(,"_typeName":"KeyAnyValue"})";
  for (auto _ : state) DecodeAny(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_DecodeTypeLast)->Arg(1000)->Arg(4000)->Arg(9999)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

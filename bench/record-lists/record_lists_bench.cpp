// Long lists of large records: 200,000 empty VirtualMachineConfigSpec records in an
// ArrayOfVirtualMachineConfigSpec, as XML (self-closed elements, about 5.4 MB) and as JSON with
// the platform's type members (about 8 MB), each decoded on one thread, by the codecs' own
// decode states and through the entry points callers use (the XML decoder with the registry as
// its type hook, as the SOAP client sets it up; the platform's JSON stream decoder). The time per
// record must not grow with the list; what the decoder allocated for the values is reported
// ("values_MB"). The same list written by the XML encoder and the platform's JSON stream encoder
// (bytes: those written). Lists nested in lists, 100 to 1,600 levels deep: the time per byte must
// not grow with the depth. 20,000 members of a list at the depth where the walk of a small thread
// runs short of stack: the walk moves to a fresh stack once for all of them ("moves"), so a member
// there costs what a member elsewhere does.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/stack/stack.h"
#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/stack.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;
namespace json = stratolink::oxla25::json;
namespace xml = stratolink::oxla25::xml;

std::string XmlText(std::int64_t n) {
  std::string t = "<ArrayOfVirtualMachineConfigSpec>";
  for (std::int64_t i = 0; i < n; ++i) t += "<VirtualMachineConfigSpec/>";
  return t + "</ArrayOfVirtualMachineConfigSpec>";
}

std::string JsonText(std::int64_t n) {
  std::string t = R"({"_typeName":"ArrayOfVirtualMachineConfigSpec","_value":[)";
  for (std::int64_t i = 0; i < n; ++i) t += i ? R"(,{"_typeName":"VirtualMachineConfigSpec"})" : R"({"_typeName":"VirtualMachineConfigSpec"})";
  return t + "]}";
}

// Lists inside the last member of a list, `levels` deep, 200 members each: a list's members are
// counted in what follows it, which here holds every deeper level.
std::string XmlNestedText(std::int64_t levels) {
  std::string members;
  for (int i = 0; i < 199; ++i) members += "<anyType xsi:type=\"xsd:int\">1</anyType>";
  std::string t = "<ArrayOfAnyType xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  for (std::int64_t l = 0; l < levels; ++l) t += members + "<anyType xsi:type=\"ArrayOfAnyType\">";
  t += members;
  for (std::int64_t l = 0; l < levels; ++l) t += "</anyType>";
  return t + "</ArrayOfAnyType>";
}

// A list of n members `levels` records deep.
std::string XmlSiblingsText(std::int64_t n, int levels) {
  std::string open, close;
  for (int l = 0; l < levels; ++l) {
    open += "<value xsi:type=\"KeyAnyValue\">";
    close += "</value>";
  }
  std::string t = "<KeyAnyValue xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + open +
                  "<value xsi:type=\"ArrayOfAnyType\">";
  for (std::int64_t i = 0; i < n; ++i) t += "<anyType/>";
  return t + "</value>" + close + "</KeyAnyValue>";
}

double MB(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// CPU time of the process in user mode: the decoder's own work, without the kernel's (mostly the
// clearing of the fresh pages that the decoded values fill).
double UserMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3;
}

std::pair<rt::Type, bool> PlatformTypeFunc(std::string_view name) {
  if (auto [t, ok] = ty::TypeFunc()(name); ok) return {t, true};
  rt::Type t = ty::PrimitiveTypeByName(name);
  return {t, t.valid()};
}

// Decodes text into a list record with decode(text, out), which gives the bytes it charged.
template <class Decode>
void DecodeList(benchmark::State& state, const std::string& text, Decode decode) {
  double values = 0, user = 0;
  for (auto _ : state) {
    const double user_from = UserMs();
    auto out = std::make_unique<ty::ArrayOfVirtualMachineConfigSpec>();
    auto charged = decode(text, *out);
    user += UserMs() - user_from;
    // Freeing the records is the caller's, later: it is not timed.
    state.PauseTiming();
    if (!charged) state.SkipWithError(charged.error().Message().c_str());
    if (out->VirtualMachineConfigSpec.size() != std::size_t(state.range(0))) state.SkipWithError("records missing");
    if (charged) values = MB(*charged);
    benchmark::DoNotOptimize(out);
    out.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["user_ms"] = user / static_cast<double>(state.iterations());
  state.counters["values_MB"] = values;
  state.counters["text_MB"] = MB(text.size());
}

void BM_XmlDecode(benchmark::State& state) {
  DecodeList(state, XmlText(state.range(0)),
             [](const std::string& text, ty::ArrayOfVirtualMachineConfigSpec& out) -> platform::errors::Result<std::size_t> {
               xml::Decoder d(text);
               d.MaxValueBytes = SIZE_MAX;  // the bench measures time, not the budget
               if (auto st = d.Decode(&out); !st) return platform::errors::Fail(st.error());
               return d.ValueBytes();
             });
}

void BM_JsonDecode(benchmark::State& state) {
  DecodeList(state, JsonText(state.range(0)),
             [](const std::string& text, ty::ArrayOfVirtualMachineConfigSpec& out) -> platform::errors::Result<std::size_t> {
               json::DecodeState d;
               d.discriminator_type_field = "_typeName";
               d.discriminator_value_field = "_value";
               d.discriminator_to_type = PlatformTypeFunc;
               d.max_value_bytes = SIZE_MAX;  // the bench measures time, not the budget
               rt::PtrData p{&out};
               auto st = d.Unmarshal(text, rt::PointerTo(rt::TypeOf<ty::ArrayOfVirtualMachineConfigSpec>()), &p);
               if (!st) return platform::errors::Fail(st.error());
               return d.ValueBytes();
             });
}

void BM_XmlDecodePublic(benchmark::State& state) {
  DecodeList(state, XmlText(state.range(0)),
             [](const std::string& text, ty::ArrayOfVirtualMachineConfigSpec& out) -> platform::errors::Result<std::size_t> {
               xml::Decoder d = xml::RegistryDecoder(text);
               d.MaxValueBytes = SIZE_MAX;
               if (auto st = d.Decode(&out); !st) return platform::errors::Fail(st.error());
               return d.ValueBytes();
             });
}

void BM_JsonDecodePublic(benchmark::State& state) {
  DecodeList(state, JsonText(state.range(0)),
             [](const std::string& text, ty::ArrayOfVirtualMachineConfigSpec& out) -> platform::errors::Result<std::size_t> {
               json::StringReader r(text);
               json::Decoder d = ty::NewJSONDecoder(r);
               d.SetMaxValueBytes(SIZE_MAX);
               if (auto st = d.Decode(&out); !st) return platform::errors::Fail(st.error());
               return std::size_t{0};
             });
}

// Writes a list of n empty records with encode(list, out), timing the user CPU time per pass as
// the decoders do; the bytes are those written.
template <class Encode>
void EncodeList(benchmark::State& state, Encode encode) {
  ty::ArrayOfVirtualMachineConfigSpec list;
  for (std::int64_t i = 0; i < state.range(0); ++i) list.VirtualMachineConfigSpec.push_back({});
  std::size_t written = 0;
  double user = 0;
  for (auto _ : state) {
    std::string out;
    const double user_from = UserMs();
    auto st = encode(list, out);
    user += UserMs() - user_from;
    if (!st) state.SkipWithError(st.error().Message().c_str());
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written));
  state.counters["user_ms"] = user / static_cast<double>(state.iterations());
  state.counters["text_MB"] = MB(written);
}

void BM_XmlEncode(benchmark::State& state) {
  EncodeList(state, [](const ty::ArrayOfVirtualMachineConfigSpec& list, std::string& out) {
    xml::Encoder e(out);
    return e.Encode(list);
  });
}

void BM_JsonEncode(benchmark::State& state) {
  EncodeList(state, [](const ty::ArrayOfVirtualMachineConfigSpec& list, std::string& out) {
    json::StringWriter w(out);
    json::Encoder e = ty::NewJSONEncoder(w);
    return e.Encode(list);
  });
}

// Decodes the XML text into an Out, which check(out) must accept, timing the wall clock.
template <class Out, class Check>
void DecodeXmlText(benchmark::State& state, const std::string& text, Check check) {
  for (auto _ : state) {
    xml::Decoder d = xml::RegistryDecoder(text);
    Out out;
    if (auto st = d.Decode(&out); !st) state.SkipWithError(st.error().Message().c_str());
    if (!check(out)) state.SkipWithError("members missing");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["text_MB"] = MB(text.size());
}

void BM_XmlNestedLists(benchmark::State& state) {
  DecodeXmlText<ty::ArrayOfAnyType>(state, XmlNestedText(state.range(0)),
                                    [](const ty::ArrayOfAnyType& out) { return out.AnyType.size() == 200; });
}

// The stack of the thread the siblings' walk starts on: a little more than a walk leaves free
// before it moves on, so that it runs short a few dozen levels down.
constexpr std::size_t kSiblingsThreadStack = xml::kChildrenReserve + (std::size_t{64} << 10);

// Moves to a fresh stack while probing, each on a thread of its own.
std::atomic<int> probe_moves{0};
bool CountingRunner(const std::function<void()>& fn) {
  ++probe_moves;
  return platform::stack::RunOnThread(fn, platform::stack::kFreshStackBytes);
}

// The moves to a fresh stack that decoding text takes on a thread of kSiblingsThreadStack.
int MovesFor(const std::string& text) {
  const auto before = platform::stack::SetFreshStackRunner(&CountingRunner);
  probe_moves = 0;
  platform::stack::RunOnThread(
      [&] {
        xml::Decoder d = xml::RegistryDecoder(text);
        ty::KeyAnyValue out;
        (void)d.Decode(&out);
      },
      kSiblingsThreadStack);
  platform::stack::SetFreshStackRunner(before);
  return probe_moves;
}

// The fewest levels above a list at which, on a thread of kSiblingsThreadStack, the walk runs
// short: at the list's members or just above them; -1 when none does.
int LevelsShortAtTheList() {
  static const int found = [] {
    int lo = 1, hi = 5000;
    if (MovesFor(XmlSiblingsText(2, hi)) == 0) return -1;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (MovesFor(XmlSiblingsText(2, mid)) == 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }();
  return found;
}

void BM_XmlSiblingsOnFreshStacks(benchmark::State& state) {
  const int levels = LevelsShortAtTheList();
  if (levels < 0) {
    state.SkipWithError("no depth runs short");
    return;
  }
  const std::string text = XmlSiblingsText(state.range(0), levels);
  const int moves = MovesFor(text);
  for (auto _ : state) {
    std::string err;
    platform::stack::RunOnThread(
        [&] {
          xml::Decoder d = xml::RegistryDecoder(text);
          ty::KeyAnyValue out;
          if (auto st = d.Decode(&out); !st) err = st.error().Message();
          else if (!out.Value.type().valid()) err = "members missing";
          benchmark::DoNotOptimize(out);
        },
        kSiblingsThreadStack);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["levels"] = levels;
  state.counters["moves"] = moves;
}

// The floor under both: filling fresh memory of the size the decoded records take.
void BM_FreshMemory(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * sizeof(ty::VirtualMachineConfigSpec);
  for (auto _ : state) {
    void* p = rt::Allocate(bytes, 64);
    std::memset(p, 0, bytes);
    benchmark::DoNotOptimize(p);
    rt::Free(p, bytes, 64);
  }
  state.counters["values_MB"] = MB(bytes);
}

BENCHMARK(BM_FreshMemory)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlDecode)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDecode)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlDecodePublic)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDecodePublic)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlEncode)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEncode)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
// Deep levels are decoded on stacks of their own, on other threads: the time is the wall clock's.
BENCHMARK(BM_XmlNestedLists)->Arg(100)->Arg(400)->Arg(1600)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlSiblingsOnFreshStacks)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

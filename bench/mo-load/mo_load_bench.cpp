// A retrieval of 10,000 virtual machines as a server answers it (about a dozen properties each:
// texts, numbers, an enumeration, references, a device list as an ArrayOfVirtualDevice, an
// option by key), timed in its two parts: the XML decoding of the reply into ObjectContent
// records, and the loading of those into VirtualMachine records. Beside them, the gathering of a
// retrieval that a server sends in pages of one object each, without the transport, up to the
// most pages a retrieval takes (mo::kMaxRetrievalPages; past it the retrieval fails).

#include <benchmark/benchmark.h>

#include <string>

#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/mo/retrieve.h"
#include "stratolink/oxla25/types/records/ContinueRetrievePropertiesExBody.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExBody.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/xml/decoder.h"

namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;
namespace mo = stratolink::oxla25::mo;
namespace xml = stratolink::oxla25::xml;

// Content and attrs go in as they are, without escaping. That lets the device list pass whole
// elements as content, but plain text must hold no markup characters. A non-empty attrs has to
// start with a space, since it follows the closing quote of xsi:type directly.
std::string Prop(const std::string& name, const std::string& xsi, const std::string& content,
                 const std::string& attrs = "") {
  return "<propSet><name>" + name + "</name><val xsi:type=\"" + xsi + "\"" + attrs + ">" + content +
         "</val></propSet>";
}

// Builds the whole reply as one text, with twelve properties for each object. The xsi and xsd
// prefixes are declared once on the root element, and the values written by Prop depend on them.
std::string Reply(int n) {
  std::string t =
      "<RetrievePropertiesExResponse xmlns=\"urn:oxla25\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><returnval>";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    t += "<objects><obj type=\"VirtualMachine\">vm-" + id + "</obj>";
    t += Prop("name", "xsd:string", "web-" + id);
    t += Prop("parent", "ManagedObjectReference", "group-v3", " type=\"Folder\"");
    t += Prop("overallStatus", "ManagedEntityStatus", "green");
    t += Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOn");
    t += Prop("runtime.host", "ManagedObjectReference", "host-12", " type=\"HostSystem\"");
    t += Prop("summary.quickStats.overallCpuUsage", "xsd:int", std::to_string(i % 4000));
    t += Prop("summary.quickStats.guestMemoryUsage", "xsd:int", "2048");
    t += Prop("config.hardware.numCPU", "xsd:int", "4");
    t += Prop("config.hardware.memoryMB", "xsd:int", "8192");
    // BM_Load checks for exactly these three devices on the last machine, so a device added or
    // removed here needs the same change there.
    t += Prop(
        "config.hardware.device", "ArrayOfVirtualDevice",
        "<VirtualDevice xsi:type=\"VirtualDisk\"><key>2000</key><controllerKey>1000</controllerKey>"
        "<unitNumber>0</unitNumber><capacityInKB>16777216</capacityInKB></VirtualDevice>"
        "<VirtualDevice xsi:type=\"VirtualE1000\"><key>4000</key><controllerKey>100</controllerKey>"
        "<unitNumber>7</unitNumber><addressType>assigned</addressType><macAddress>00:50:56:aa:bb:cc"
        "</macAddress></VirtualDevice>"
        "<VirtualDevice xsi:type=\"VirtualCdrom\"><key>3002</key><controllerKey>201</controllerKey>"
        "<unitNumber>0</unitNumber></VirtualDevice>");
    // The index is split so that both octets stay below 250 for up to 62,500 objects: object 9999
    // gets 9999 / 250 = 39 and 9999 % 250 = 249, hence 10.0.39.249. The property path picks one
    // option out of a list by its key.
    t += Prop("config.extraConfig[\"guestinfo.ip\"].value", "xsd:string",
              "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    t += Prop("guest.ipAddress", "xsd:string", "10.0.0.1");
    t += "</objects>";
  }
  return t + "</returnval></RetrievePropertiesExResponse>";
}

// Stops the process when the text does not decode, so callers get a complete record or nothing and
// need no error path of their own.
ty::RetrievePropertiesExResponse Decode(const std::string& text) {
  xml::Decoder d(text);
  // The decoder asks this hook for the type behind a name, such as those in xsi:type. The registry
  // answers with a pair of type and flag, which is turned here into an optional. The lookup
  // function is fetched once, when the lambda is made, and not again for each name.
  d.TypeFunc = [lookup = ty::TypeFunc()](std::string_view name) -> std::optional<rt::Type> {
    auto [t, ok] = lookup(name);
    if (!ok) return std::nullopt;
    return t;
  };
  ty::RetrievePropertiesExResponse out;
  if (auto st = d.Decode(&out); !st) std::abort();
  return out;
}

constexpr int kObjects = 10000;

void BM_Decode(benchmark::State& state) {
  const std::string text = Reply(kObjects);
  for (auto _ : state) {
    auto out = Decode(text);
    if (!out.Returnval || out.Returnval->Objects.size() != kObjects)
      state.SkipWithError("objects missing");
    benchmark::DoNotOptimize(out);
    // Freeing 10,000 objects would otherwise count as decoding time, so the records are dropped
    // while the clock stands still. Only an empty shell is left for the end of the scope.
    state.PauseTiming();
    out.Returnval.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  // The reply is decoded once, before the loop, and each pass loads from the same objects, so the
  // XML work stays out of the figure.
  const auto decoded = Decode(Reply(kObjects));
  const auto& objects = decoded.Returnval->Objects;
  for (auto _ : state) {
    rt::List<mo::VirtualMachine> vms;
    if (auto st = mo::LoadObjectContent(objects, &vms); !st)
      state.SkipWithError(st.error().Message().c_str());
    // The size is compared first, because the index of the last machine is valid only when all
    // records are there. Looking into its device list shows that nested properties were filled in
    // too, not just the records created.
    if (vms.size() != kObjects || vms[kObjects - 1].Config->Hardware.Device.size() != 3)
      state.SkipWithError("records incomplete");
    benchmark::DoNotOptimize(vms);
    state.PauseTiming();  // the records' end is not the loader's
    vms.Reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// Answers a retrieval in pages of one object each, handing the replies over in memory.
class OnePerPage final : public stratolink::oxla25::soap::RoundTripper {
 public:
  OnePerPage(ty::ObjectContent object, int pages) : object_(std::move(object)), pages_(pages) {}
  platform::errors::Status RoundTrip(const platform::context::Context&,
                                     const stratolink::oxla25::soap::Body& req,
                                     stratolink::oxla25::soap::Body& res) override {
    ty::RetrieveResult page;
    page.Objects.push_back(object_);
    // Every page but the last carries a token, which tells the caller to ask for more. With pages
    // = 3 the replies carry "1", "2" and then none; with pages = 1 the first reply is already the
    // last.
    if (++served_ < pages_) page.Token = std::to_string(served_);
    // The first request and the continuations use different body types, and res.value is an
    // untyped pointer. The request's type therefore decides the cast, which relies on the caller
    // passing a response body of the same type as its request.
    if (req.type == rt::TypeOf<ty::RetrievePropertiesExBody>()) {
      static_cast<ty::RetrievePropertiesExBody*>(res.value)->Res.emplace({}).Returnval = std::move(page);
    } else {
      static_cast<ty::ContinueRetrievePropertiesExBody*>(res.value)->Res.emplace({}).Returnval = std::move(page);
    }
    return {};
  }
  // Must run before each retrieval. With served_ still at the page count, the next first reply
  // would carry no token and the retrieval would end after one object.
  void Rewind() { served_ = 0; }

 private:
  ty::ObjectContent object_;
  int pages_;
  int served_ = 0;
};

// One decoded object is enough, as the server repeats it on every page. With one object per page,
// the gathered count must equal the page count, which is how a lost page would show.
void BM_ContinuationPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const auto decoded = Decode(Reply(1));
  OnePerPage server(decoded.Returnval->Objects[0], pages);
  ty::RetrievePropertiesEx req;
  req.This.Type = "PropertyCollector";
  req.This.Value = "propertyCollector";
  for (auto _ : state) {
    server.Rewind();
    auto objects = mo::RetrievePropertiesEx(platform::context::Context::Background(), server, req);
    if (!objects) {
      state.SkipWithError(objects.error().Message().c_str());
      // There is no list to measure after a failure, so the loop ends before the result is
      // dereferenced.
      break;
    }
    if (static_cast<int>(objects->size()) != pages) state.SkipWithError("objects missing");
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(state.iterations() * pages);
}
BENCHMARK(BM_ContinuationPages)
    ->Arg(1000)
    ->Arg(static_cast<int64_t>(mo::kMaxRetrievalPages))
    ->Unit(benchmark::kMillisecond);

}  // namespace

/*
 * Checks the conversions between v1alpha2 and the hub in three ways. Filled hub objects travel
 * through a spoke and must come back equal, filled spoke objects travel through the hub and are
 * pinned in a golden file, and a table of small cases covers the conversion-data annotation and
 * its failures. Objects are compared by their encoded JSON. Because a conversion may leave source
 * and target sharing one annotation map, the helpers take deep copies wherever an object is needed
 * unchanged after a conversion.
 */
#include "gantrix/api/v1alpha2/spoke.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include "gantrix/api/utilconversion/conversion.h"
#include "gantrix/api/v1alpha6/hub.h"
#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;
namespace runtime = ::pkg::api::runtime;
namespace apitest = ::pkg::api::apitest;
using utilconversion::kDataAnnotation;

// Whether a conversion's object metadata shares its annotation map with its source's.
constexpr bool kAnnotationsShared =
    !std::is_same_v<decltype(::pkg::api::meta::v1::ObjectMeta::annotations), runtime::Map<std::string>>;

// Held as a std::string so that it can serve as a map key and be joined with + in the expected
// texts.
const std::string kData(kDataAnnotation);

// Builds a T by decoding the JSON that apitest makes up from the type's codec. A decoding failure
// is reported with EXPECT, since the ASSERT macros need a function that returns void; the caller
// then goes on with whatever was decoded.
template <typename T>
T Filled() {
  auto json = apitest::Filled(T::Codec());
  T v;
  auto text = json.dump();
  auto st = runtime::DecodeValue(T::Codec(), json, &v, text);
  EXPECT_TRUE(st) << st.error().Message();
  return v;
}

// A deep copy, so that a later change to the annotations of one object cannot show up in the other
// even where plain copies share the map.
template <typename T>
T Copy(const T& v) {
  T out;
  v.DeepCopyInto(&out);
  return out;
}

// The encoded form used for comparing objects. A difference that the codec does not write stays
// unseen by these comparisons.
template <typename T>
std::string Json(const T& v) {
  return ::platform::gojson::Marshal(runtime::EncodeValue(T::Codec(), &v));
}

// Flattens the annotations into one string, so {a: 1} becomes "a=1;". An absent map gives "none"
// and an empty one gives "", which keeps the two apart in a comparison.
std::string AnnotationList(const ::pkg::api::meta::v1::ObjectMeta& m) {
  if (!m.annotations) return "none";
  std::string out;
  for (const auto& [k, v] : *m.annotations) out += k + "=" + v + ";";
  return out;
}

// The hub mark is on list kinds as well as on single objects.
static_assert(hub::IsHub<hub::VirtualMachine> && hub::IsHub<hub::VirtualMachineSnapshotList> &&
              hub::IsHub<hub::VirtualMachineClassInstance> && hub::IsHub<hub::VirtualMachineReplicaSetList>);
// Being in the hub's package is not enough: the reserved profile kinds and a bare spec are not
// hubs. The unqualified VirtualMachine is the v1alpha2 one.
static_assert(!hub::IsHub<hub::VirtualMachineReservedProfile> && !hub::IsHub<hub::VirtualMachineReservedProfileList> &&
              !hub::IsHub<hub::VirtualMachineSpec> && !hub::IsHub<VirtualMachine>);

// A filled hub object through a new spoke into a new hub, then the same again; the second hub
// must equal the first (spec.class of a machine excepted), the third the second.
template <typename Spoke, typename Hub, typename Unkept>
void HubRoundTrip(Hub original, Unkept unkept) {
  // Kind and version are cleared so that they play no part in the comparison.
  original.type_meta = {};
  // Taken before the first conversion, which may write the data and the renamed pause annotation
  // into a map that `original` shares.
  const Hub before = Copy(original);
  Spoke spoke;
  ASSERT_TRUE(ConvertFrom(&spoke, original));
  ASSERT_TRUE(spoke.metadata.annotations && spoke.metadata.annotations->contains(kData));
  Hub back;
  ASSERT_TRUE(ConvertTo(spoke, &back));
  // ConvertTo must take the data out of both objects: out of the spoke it read, and out of the
  // hub, which received the spoke's annotations.
  EXPECT_FALSE(spoke.metadata.annotations && spoke.metadata.annotations->contains(kData));
  EXPECT_FALSE(back.metadata.annotations && back.metadata.annotations->contains(kData));
  Hub expected = Copy(before);
  // The callback removes from the expectation what the trip is known to lose; for the kinds
  // passing an empty callback, everything must return.
  unkept(expected);
  EXPECT_EQ(Json(back), Json(expected));

  // The second trip starts from the result of the first and is held to the same expectation, so
  // nothing more may be lost or added.
  Spoke spoke2;
  ASSERT_TRUE(ConvertFrom(&spoke2, back));
  Hub again;
  ASSERT_TRUE(ConvertTo(spoke2, &again));
  EXPECT_EQ(Json(again), Json(expected));
}

TEST(HubRoundTrip, FilledHubObjectsComeBack) {
  // The three annotations cover one that is renamed between the versions, one that passes through,
  // and leftover conversion data. The "stale" value must be overwritten on the way to the spoke
  // and be gone afterwards, so the callback erases it from the expectation too.
  auto vm = Filled<hub::VirtualMachine>();
  vm.metadata.annotations = std::map<std::string, std::string>{
      {std::string(kPausedAnnotation), "yes"}, {"other", "kept"}, {kData, "stale"}};
  HubRoundTrip<VirtualMachine>(std::move(vm), [](hub::VirtualMachine& h) {
    h.spec.class_.reset();
    h.metadata.annotations->erase(kData);
  });

  auto pr = Filled<hub::VirtualMachinePublishRequest>();
  pr.spec.backoff_limit = 3;
  HubRoundTrip<VirtualMachinePublishRequest>(std::move(pr), [](hub::VirtualMachinePublishRequest&) {});

  auto svc = Filled<hub::VirtualMachineService>();
  svc.spec.ip_families.emplace(std::vector<std::string>{"IPv6", "IPv4"});
  svc.spec.ip_family_policy = std::string("PreferDualStack");
  HubRoundTrip<VirtualMachineService>(std::move(svc), [](hub::VirtualMachineService&) {});
}

// A filled spoke object through the hub and back: what comes back, with the conversion data
// taken out and pinned apart, and a second round trip that changes nothing.
template <typename Spoke, typename Hub>
std::string SpokeRoundTrip(const std::string& name, Spoke original) {
  original.type_meta = {};
  // The first leg has no conversion data to restore from, so what the hub cannot hold of the spoke
  // shows up as a difference between the "before" and "after" lines of the golden text.
  Hub h;
  EXPECT_TRUE(ConvertTo(original, &h));
  Spoke back;
  EXPECT_TRUE(ConvertFrom(&back, h));
  std::string data = back.metadata.annotations && back.metadata.annotations->contains(kData)
                         ? back.metadata.annotations->at(kData)
                         : "none";
  Hub h2;
  Spoke again;
  // ConvertTo removes the data from the object it reads, while `back` is still needed with its
  // data for the comparison below.
  Spoke back_copy = Copy(back);
  EXPECT_TRUE(ConvertTo(back_copy, &h2));
  EXPECT_TRUE(ConvertFrom(&again, h2));
  EXPECT_EQ(Json(again), Json(back)) << name;
  // Erased only after the data was saved and the second trip compared, so the "after" line shows
  // the object without the long value, which has its own line.
  if (back.metadata.annotations) back.metadata.annotations->erase(kData);
  return name + " before " + Json(original) + "\n" + name + " after " + Json(back) + "\n" + name + " data " + data +
         "\n";
}

TEST(SpokeRoundTrip, GoldenFilledSpokeObjects) {
  auto vm = Filled<VirtualMachine>();
  // Replaces the filler annotations with the pause annotation under its older name, so the trip
  // covers the renaming in both directions.
  vm.metadata.annotations = std::map<std::string, std::string>{{std::string(kPauseReconcileAnnotation), "yes"}};
  std::string got = SpokeRoundTrip<VirtualMachine, hub::VirtualMachine>("VirtualMachine", std::move(vm)) +
                    SpokeRoundTrip<VirtualMachinePublishRequest, hub::VirtualMachinePublishRequest>(
                        "VirtualMachinePublishRequest", Filled<VirtualMachinePublishRequest>()) +
                    SpokeRoundTrip<VirtualMachineService, hub::VirtualMachineService>(
                        "VirtualMachineService", Filled<VirtualMachineService>());
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/spoke_round_trips.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

// One named check. The bodies are lambdas returning void, so a failed ASSERT ends only its own row
// and the later rows still run.
struct EdgeRow {
  const char* name;
  std::function<void()> check;
};

TEST(SpokeConversion, EdgeCases) {
  const EdgeRow rows[] = {
      {"annotations of both objects after ConvertFrom and after ConvertTo",
       [] {
         hub::VirtualMachine h;
         h.metadata.annotations = std::map<std::string, std::string>{{std::string(kPausedAnnotation), ""}, {"a", "1"}};
         VirtualMachine spoke;
         ASSERT_TRUE(ConvertFrom(&spoke, h));
         // The data value is read back from the spoke because this row is about which keys each
         // object holds, not about the encoding. The pause key appears under its v1alpha2 name.
         const std::string with_data = std::string("a=1;") + kData + "=" + spoke.metadata.annotations->at(kData) + ";" +
                                       std::string(kPauseReconcileAnnotation) + "=;";
         EXPECT_EQ(AnnotationList(spoke.metadata), with_data);
         // Sharing the map, the hub shows what the spoke got; a copy keeps the hub's own.
         EXPECT_EQ(AnnotationList(h.metadata),
                   kAnnotationsShared ? with_data : "a=1;" + std::string(kPausedAnnotation) + "=;");
         hub::VirtualMachine back;
         ASSERT_TRUE(ConvertTo(spoke, &back));
         const std::string plain = "a=1;" + std::string(kPausedAnnotation) + "=;";
         EXPECT_EQ(AnnotationList(back.metadata), plain);
         // With a shared map the spoke shows the hub's key names after the conversion. With a copy
         // it keeps its own pause key and loses only the data.
         EXPECT_EQ(AnnotationList(spoke.metadata), kAnnotationsShared ? plain : "a=1;" + std::string(kPauseReconcileAnnotation) + "=;");
       }},
      {"the hub without annotations gives the spoke the conversion data alone",
       [] {
         hub::VirtualMachineService h;
         VirtualMachineService spoke;
         ASSERT_TRUE(ConvertFrom(&spoke, h));
         ASSERT_TRUE(spoke.metadata.annotations);
         EXPECT_EQ(spoke.metadata.annotations->size(), 1u);
         EXPECT_TRUE(spoke.metadata.annotations->contains(kData));
       }},
      {"the value written: no metadata, members in key order, compact",
       [] {
         hub::VirtualMachinePublishRequest h;
         // Kind and version are set here because the encoded value must begin with them; name and
         // labels are set so that the absence of metadata means something.
         h.type_meta = {"VirtualMachinePublishRequest", "gantrix.corvan.com/v1alpha6"};
         h.metadata.name = "pr";
         h.metadata.labels.emplace()["l"] = "v";
         h.spec.backoff_limit = 3;
         h.spec.target.item.name = "item";
         VirtualMachinePublishRequest spoke;
         ASSERT_TRUE(ConvertFrom(&spoke, h));
         const auto& value = spoke.metadata.annotations->at(kData);
         EXPECT_EQ(value.find("metadata"), std::string::npos);
         EXPECT_EQ(value.find_first_of(" \n\t"), std::string::npos);
         // rfind with position 0 matches only at the start of the string, which makes this a
         // prefix test.
         EXPECT_EQ(value.rfind(R"({"apiVersion":"gantrix.corvan.com/v1alpha6","kind":"VirtualMachinePublishRequest","spec":{"backoffLimit":3,)", 0), 0u) << value;
         // Parsing the value and writing it again with sorted keys must give the same text, which
         // holds only if the members were already in key order.
         EXPECT_EQ(::platform::gojson::Marshal(runtime::ParseJSON(value).value(), {.sort_keys = true}), value);
       }},
      {"a value that is not JSON: the decoder's error, the annotation kept, the plain conversion, no restore",
       [] {
         VirtualMachine spoke;
         spoke.spec.image_name = "img";
         // The outer object is never closed: two braces open and one closes. The inner guestID is
         // complete, so a decoder could have read "g" before it met the error.
         spoke.metadata.annotations = std::map<std::string, std::string>{{kData, R"({"spec":{"guestID":"g"})"}};
         hub::VirtualMachine plain;
         ASSERT_TRUE(Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine(spoke, &plain, nullptr));
         hub::VirtualMachine h;
         auto st = ConvertTo(spoke, &h);
         ASSERT_FALSE(st);
         // The same text is decoded directly for its message, which shows that ConvertTo passes
         // the decoder's error on without adding to it.
         hub::VirtualMachine probe;
         auto direct = runtime::Unmarshal(R"({"spec":{"guestID":"g"})", probe);
         ASSERT_FALSE(direct);
         EXPECT_EQ(st.error().Message(), direct.error().Message());
         EXPECT_TRUE(spoke.metadata.annotations->contains(kData));
         EXPECT_EQ(Json(h), Json(plain));
         // The "g" inside the broken data must not reach the hub.
         EXPECT_EQ(h.spec.guest_id, "");
       }},
      {"a hub that does not encode: the encoder's error, the spoke converted without data",
       [] {
         hub::VirtualMachine h;
         h.spec.guest_id = "g";
         // The run command is raw JSON that gets checked only when the hub is encoded, so the
         // record conversion succeeds and the step that writes the data fails.
         h.spec.bootstrap.emplace().cloud_init.emplace().cloud_config.emplace().run_cmd = std::string("{not json");
         VirtualMachine spoke;
         auto st = ConvertFrom(&spoke, h);
         ASSERT_FALSE(st);
         EXPECT_NE(st.error().Message().find("json.RawMessage"), std::string::npos) << st.error().Message();
         EXPECT_FALSE(spoke.metadata.annotations && spoke.metadata.annotations->contains(kData));
         EXPECT_TRUE(spoke.spec.bootstrap && spoke.spec.bootstrap->cloud_init);
       }},
      {"a spoke without conversion data converts to exactly the record conversion",
       [] {
         // The filled object is stripped of its annotations, so there is no data to find and the
         // restore must not touch the result.
         auto spoke = Filled<VirtualMachine>();
         spoke.metadata.annotations.reset();
         hub::VirtualMachine plain;
         ASSERT_TRUE(Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine(spoke, &plain, nullptr));
         hub::VirtualMachine h;
         ASSERT_TRUE(ConvertTo(spoke, &h));
         EXPECT_EQ(Json(h), Json(plain));
       }},
      {"data of an empty stored hub still runs the restore steps",
       [] {
         VirtualMachineService spoke;
         // The spoke has one ingress entry and the stored hub "{}" has none. It is the presence of
         // the annotation, not its content, that triggers the restore, so the entry is dropped.
         spoke.status.load_balancer.ingress.emplace(1);
         spoke.metadata.annotations = std::map<std::string, std::string>{{kData, "{}"}};
         hub::VirtualMachineService h;
         ASSERT_TRUE(ConvertTo(spoke, &h));
         EXPECT_FALSE(h.status.load_balancer.ingress);  // the stored, empty status
         EXPECT_FALSE(spoke.metadata.annotations->contains(kData));
       }},
      {"the stored status of a service comes back although the spoke's changed",
       [] {
         hub::VirtualMachineService h;
         h.status.load_balancer.ingress.emplace(1);
         (*h.status.load_balancer.ingress)[0].ip = "10.0.0.1";
         VirtualMachineService spoke;
         ASSERT_TRUE(ConvertFrom(&spoke, h));
         (*spoke.status.load_balancer.ingress)[0].ip = "10.0.0.2";
         hub::VirtualMachineService back;
         ASSERT_TRUE(ConvertTo(spoke, &back));
         // The spoke's edit to the address is lost, because the restore puts the stored status
         // over the converted one.
         EXPECT_EQ((*back.status.load_balancer.ingress)[0].ip, "10.0.0.1");
       }},
      {"list items carry no conversion data",
       [] {
         // Takes both lists by value as generic parameters, so one body serves the three kinds
         // that would carry data as single objects.
         auto check = [](auto hub_list, auto spoke_list) {
           hub_list.items.emplace(2);
           ASSERT_TRUE(ConvertFrom(&spoke_list, hub_list));
           for (const auto& item : *spoke_list.items) EXPECT_FALSE(item.metadata.annotations);
           decltype(hub_list) back;
           (*spoke_list.items)[0].metadata.annotations = std::map<std::string, std::string>{{kData, "{not json"}};
           // The first item now holds data that would not decode. Success, with the text unchanged
           // in the hub item, shows that the list conversion does not read it.
           ASSERT_TRUE(ConvertTo(spoke_list, &back));
           EXPECT_EQ((*back.items)[0].metadata.annotations->at(kData), "{not json");
         };
         check(hub::VirtualMachineList{}, VirtualMachineList{});
         check(hub::VirtualMachinePublishRequestList{}, VirtualMachinePublishRequestList{});
         check(hub::VirtualMachineServiceList{}, VirtualMachineServiceList{});
       }},
      {"the six other kinds leave annotations alone",
       [] {
         auto check = [](auto spoke) {
           spoke.metadata.annotations = std::map<std::string, std::string>{{kData, "{not json"}};
           // Declaring the hub object with the spoke's own type works because the kinds passed
           // below have one type for both versions.
           decltype(spoke) h, again;
           ASSERT_TRUE(ConvertTo(spoke, &h));
           EXPECT_EQ(AnnotationList(h.metadata), kData + "={not json;");
           ASSERT_TRUE(ConvertFrom(&again, h));
           EXPECT_EQ(AnnotationList(again.metadata), kData + "={not json;");
         };
         check(VirtualMachineClass{});
         check(VirtualMachineGroup{});
         check(VirtualMachineSetResourcePolicy{});
         check(VirtualMachineWebConsoleRequest{});
         // The image kinds name their hub types, so they are written out rather than passed to the
         // lambda.
         VirtualMachineImage image;
         image.metadata.annotations = std::map<std::string, std::string>{{kData, "{not json"}};
         hub::VirtualMachineImage hi;
         ASSERT_TRUE(ConvertTo(image, &hi));
         EXPECT_EQ(AnnotationList(hi.metadata), kData + "={not json;");
         VirtualMachineImage image_back;
         ASSERT_TRUE(ConvertFrom(&image_back, hi));
         EXPECT_EQ(AnnotationList(image_back.metadata), kData + "={not json;");
         ClusterVirtualMachineImage cimage;
         hub::ClusterVirtualMachineImage hc;
         ASSERT_TRUE(ConvertTo(cimage, &hc));
         // Converted back into the same object, which had no annotations and must not gain any.
         ASSERT_TRUE(ConvertFrom(&cimage, hc));
         EXPECT_FALSE(cimage.metadata.annotations);
       }},
  };
  for (const auto& row : rows) {
    // Adds the row's name to each failure reported while its check runs.
    SCOPED_TRACE(row.name);
    row.check();
  }
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

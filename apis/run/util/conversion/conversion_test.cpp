/*
 * Converts the v1alpha1 and v1alpha2 releases to the v1alpha3 hub and back, and checks the
 * converted fields as well as the JSON kept in the conversion annotation. The typed tests run once
 * for each of the two spoke versions, through an adapter that bundles its release type, list type
 * and registration function. ConvertTo and ConvertFrom write the data onto their destination and
 * take earlier data off their source, so the order of calls matters and texts needed later are
 * saved first. Conversions through the scheme and conversions of lists carry no such data. The
 * last test calls the annotation functions directly.
 */
#include "apis/run/util/conversion/conversion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/run/v1alpha1/types.h"
#include "apis/run/v1alpha2/types.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/gojson/gojson.h"

namespace apis::run::util::conversion {
namespace {

namespace hub = ::apis::run::v1alpha3;

// A typed test receives a single type, so everything that differs between the versions is bundled
// here. The registration function is a template argument and is bound at compile time.
template <typename Release, typename List, auto Register>
struct Spoke {
  using R = Release;
  using L = List;
  static errors::Status RegisterConversions(runtime::Scheme& s) { return Register(s); }
  // The package name of the record doubles as the version part of apiVersion and as the type
  // prefix in the scheme's error text.
  static std::string Version() { return std::string(R::Codec().record->go_package); }
};
using V1 = Spoke<v1alpha1::MirelKubernetesRelease, v1alpha1::MirelKubernetesReleaseList, &v1alpha1::RegisterConversions>;
using V2 = Spoke<v1alpha2::MirelKubernetesRelease, v1alpha2::MirelKubernetesReleaseList, &v1alpha2::RegisterConversions>;

// The fixture holds no state; the tests take what they need from TypeParam.
template <typename T>
class ReleaseConversion : public ::testing::Test {};
using Spokes = ::testing::Types<V1, V2>;
TYPED_TEST_SUITE(ReleaseConversion, Spokes);

// Members come in the order of the type's declaration, unlike the sorted text inside the
// annotation.
template <typename T>
std::string Text(const T& record) {
  return platform::gojson::Marshal(runtime::ToJSON(record));
}

template <typename T>
T Read(const std::string& text) {
  T v;
  auto st = runtime::Unmarshal(text, v);
  // ASSERT_TRUE returns without a value and cannot be used in a function that returns one. After a
  // failure the test therefore goes on with whatever was decoded.
  EXPECT_TRUE(st) << st.error().Message() << "\n" << text;
  return v;
}

// The marker keeps a missing annotation apart from one that holds empty text.
std::string Annotation(const metav1::MetaObject& obj) {
  const auto& a = obj.GetAnnotations();
  if (!a || !a->contains(std::string(kDataAnnotation))) return "<none>";
  return a->at(std::string(kDataAnnotation));
}

// The object with the conversion data taken out (returned) and its type metadata as `like` has it.
template <typename T>
std::string WithoutData(const T& source, const runtime::TypeMeta& like) {
  T obj;
  source.DeepCopyInto(&obj);  // a plain copy would share the annotations
  obj.type_meta = like;
  if (obj.metadata.annotations) obj.metadata.annotations->erase(std::string(kDataAnnotation));
  return runtime::Marshal(obj);
}

// The text follows declaration order, so an encoded object can be compared with it directly. The
// image called other, and the kind, namespace and uid of the node image, have no place in the hub
// and can return only through the conversion data.
std::string SpokeText(const std::string& version) {
  return R"({"kind":"MirelKubernetesRelease","apiVersion":"run.mirel.corvan.com/)" + version +
         R"(","metadata":{"name":"r","annotations":{"a":"b"}},"spec":{"version":"1.2.3","kubernetesVersion":"1.28.1",)"
         R"("repository":"reg.io/k8s","images":[{"repository":"reg.io/e","name":"etcd","tag":"3.5"},)"
         R"({"name":"other","tag":"1"},{"name":"pause","tag":"3.9"},{"name":"coredns"},{"name":"kube-vip","tag":"0.6"}],)"
         R"("nodeImageRef":{"kind":"OSImage","namespace":"ns","name":"ubuntu","uid":"u"}},)"
         R"("status":{"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-01-02T03:04:05Z"}]}})";
}

// The version lacks its "v", and the second OS image and the bootstrap packages have no
// counterpart in a spoke, so a return trip has something to restore.
constexpr std::string_view kHubText =
    R"({"kind":"MirelKubernetesRelease","apiVersion":"run.mirel.corvan.com/v1alpha3","metadata":{"name":"h"},)"
    R"("spec":{"version":"1.28","kubernetes":{"version":"v1.28.1","imageRepository":"reg.io","etcd":{"imageTag":"3.5"},)"
    R"("coredns":{"imageRepository":"reg.io/c","imageTag":"1.10"}},"osImages":[{"name":"a"},{"name":"b"}],)"
    R"("bootstrapPackages":[{"name":"p1"},{"name":"p2"}]},"status":{}})";

TYPED_TEST(ReleaseConversion, SpokeToHubAndBack) {
  using R = typename TypeParam::R;
  const std::string text = SpokeText(TypeParam::Version());
  R spoke = Read<R>(text);
  hub::MirelKubernetesRelease h;
  ASSERT_TRUE(spoke.ConvertTo(&h));
  EXPECT_EQ(h.type_meta.kind, "");  // type metadata is left to the caller
  // Source and destination keep their own annotation sets: the source does not show the
  // destination's conversion data.
  EXPECT_EQ(Annotation(spoke), "<none>");
  // The annotation value is JSON inside a JSON string. Wrapping the readable inner text in a json
  // string and dumping it adds the quotes and escapes. The inner members are sorted, the outer
  // ones follow the declaration.
  EXPECT_EQ(runtime::Marshal(h),
            R"({"metadata":{"name":"r","annotations":{"a":"b","run.mirel.corvan.com/conversion-data":)" +
                nlohmann::json(R"({"apiVersion":"run.mirel.corvan.com/)" + TypeParam::Version() +
                               R"(","kind":"MirelKubernetesRelease",)"
                               R"("spec":{"images":[{"name":"etcd","repository":"reg.io/e","tag":"3.5"},)"
                               R"({"name":"other","tag":"1"},{"name":"pause","tag":"3.9"},{"name":"coredns"},)"
                               R"({"name":"kube-vip","tag":"0.6"}],"kubernetesVersion":"1.28.1","nodeImageRef":)"
                               R"({"kind":"OSImage","name":"ubuntu","namespace":"ns","uid":"u"},"repository":)"
                               R"("reg.io/k8s","version":"1.2.3"},"status":{"conditions":[{"lastTransitionTime":)"
                               R"("2024-01-02T03:04:05Z","status":"True","type":"Ready"}]}})")
                    .dump() +
                R"(}},"spec":{"version":"v1.2.3","kubernetes":{"version":"v1.28.1","imageRepository":"reg.io/k8s",)"
                R"("etcd":{"imageRepository":"reg.io/e","imageTag":"3.5"},"pause":{"imageTag":"3.9"},"coredns":{},)"
                R"("kube-vip":{"imageTag":"0.6"}},"osImages":[{"name":"ubuntu"}]},"status":{"conditions":)"
                R"([{"type":"Ready","status":"True","lastTransitionTime":"2024-01-02T03:04:05Z"}]}})");

  R back;
  ASSERT_TRUE(back.ConvertFrom(&h));
  // The fifth image, the details of the node image and the version without "v" all match the
  // start, although the hub's own fields hold none of them.
  EXPECT_EQ(WithoutData(back, spoke.type_meta), text);
  EXPECT_EQ(Annotation(h), "<none>");  // read and taken off the source
  const std::string hub_data = Annotation(back);
  // The data now describes the hub object. It has no kind or apiVersion because the type metadata
  // of `h` was never set.
  EXPECT_EQ(hub_data,
            R"({"spec":{"kubernetes":{"coredns":{},"etcd":{"imageRepository":"reg.io/e","imageTag":"3.5"},)"
            R"("imageRepository":"reg.io/k8s","kube-vip":{"imageTag":"0.6"},"pause":{"imageTag":"3.9"},)"
            R"("version":"v1.28.1"},"osImages":[{"name":"ubuntu"}],"version":"v1.2.3"},"status":{"conditions":)"
            R"([{"lastTransitionTime":"2024-01-02T03:04:05Z","status":"True","type":"Ready"}]}})");

  // A second round trip changes nothing (the first takes the data off its source).
  const std::string first = runtime::Marshal(back);
  hub::MirelKubernetesRelease h2;
  ASSERT_TRUE(back.ConvertTo(&h2));
  R again;
  ASSERT_TRUE(again.ConvertFrom(&h2));
  // Type metadata is made equal so that it plays no part in the comparison.
  again.type_meta = back.type_meta;
  EXPECT_EQ(runtime::Marshal(again), first);
}

TYPED_TEST(ReleaseConversion, HubToSpokeAndBack) {
  using R = typename TypeParam::R;
  auto h = Read<hub::MirelKubernetesRelease>(std::string(kHubText));
  R spoke;
  ASSERT_TRUE(spoke.ConvertFrom(&h));
  // Cleared before the spoke is converted on, because its type metadata would otherwise go into
  // the data written by ConvertTo, and the annotation expected further down has no kind or
  // apiVersion.
  spoke.type_meta = {};
  // The node image takes the name of the first OS image, "a". The second one and the bootstrap
  // packages do not show in the spoke's fields. Versions are taken over unchanged, with or without
  // a "v".
  EXPECT_EQ(WithoutData(spoke, {}),
            R"({"metadata":{"name":"h"},"spec":{"version":"1.28","kubernetesVersion":"v1.28.1",)"
            R"("repository":"reg.io","images":[{"name":"etcd","tag":"3.5"},{"repository":"reg.io/c","name":"coredns",)"
            R"("tag":"1.10"}],"nodeImageRef":{"name":"a"}},"status":{}})");
  // The whole hub spec is stored, including the parts the spoke could express itself.
  EXPECT_EQ(Annotation(spoke),
            R"({"apiVersion":"run.mirel.corvan.com/v1alpha3","kind":"MirelKubernetesRelease","spec":{"bootstrapPackages":)"
            R"([{"name":"p1"},{"name":"p2"}],"kubernetes":{"coredns":{"imageRepository":"reg.io/c","imageTag":"1.10"},)"
            R"("etcd":{"imageTag":"3.5"},"imageRepository":"reg.io","version":"v1.28.1"},"osImages":[{"name":"a"},)"
            R"({"name":"b"}],"version":"1.28"},"status":{}})");

  hub::MirelKubernetesRelease back;
  ASSERT_TRUE(spoke.ConvertTo(&back));
  EXPECT_EQ(Annotation(back),
            R"({"spec":{"images":[{"name":"etcd","tag":"3.5"},{"name":"coredns","repository":"reg.io/c","tag":"1.10"}],)"
            R"("kubernetesVersion":"v1.28.1","nodeImageRef":{"name":"a"},"repository":"reg.io","version":"1.28"},)"
            R"("status":{}})");
  // Everything returns; the version gains its "v".
  std::string want(kHubText);
  // The number is the length of the replaced member with its quotes and colon: 9 for the name, 1
  // for the colon and 6 for the value. The Kubernetes version starts with "v" and does not match.
  // The stored data still says 1.28, so the hub's version comes from the conversion and not from
  // the data.
  want.replace(want.find(R"("version":"1.28")"), 16, R"("version":"v1.28")");
  auto wanted = Read<hub::MirelKubernetesRelease>(want);
  // Erasing the data leaves the converted object with an empty annotation set, so the expected
  // object gets one as well.
  wanted.metadata.annotations.emplace();
  EXPECT_EQ(WithoutData(back, h.type_meta), runtime::Marshal(wanted));
}

// Every member set, the versions without their leading "v": there and back, each side ends as it
// began but for the "v" the hub's versions gain.
TYPED_TEST(ReleaseConversion, FilledReleasesRoundTrip) {
  using R = typename TypeParam::R;
  runtime::Json filled = pkg::api::apitest::Filled(R::Codec());
  // The versions are overwritten so that both lack the "v" and its addition can be seen in the
  // hub.
  filled["spec"]["version"] = "1.30.1+mkr.1";
  filled["spec"]["kubernetesVersion"] = "1.30.1";
  R spoke = Read<R>(filled.dump());
  hub::MirelKubernetesRelease h;
  ASSERT_TRUE(spoke.ConvertTo(&h));
  EXPECT_EQ(h.spec.version, "v1.30.1+mkr.1");
  EXPECT_EQ(h.spec.kubernetes.version, "v1.30.1");
  R back;
  ASSERT_TRUE(back.ConvertFrom(&h));
  // Here the stored data decides: the hub holds v1.30.1, yet the spoke gets its 1.30.1 back.
  EXPECT_EQ(WithoutData(back, spoke.type_meta), runtime::Marshal(spoke));

  runtime::Json hub_filled = pkg::api::apitest::Filled(hub::MirelKubernetesRelease::Codec());
  hub_filled["spec"]["version"] = "2.0.0";
  hub_filled["spec"]["kubernetes"]["version"] = "1.31.0";
  auto from = Read<hub::MirelKubernetesRelease>(hub_filled.dump());
  // Without these two lists the round trip would prove nothing about the members a spoke cannot
  // hold in full.
  ASSERT_TRUE(from.spec.os_images && from.spec.bootstrap_packages);
  R middle;
  ASSERT_TRUE(middle.ConvertFrom(&from));
  // No "v" is added or removed on the way to a spoke.
  EXPECT_EQ(middle.spec.version, "2.0.0");
  EXPECT_EQ(middle.spec.kubernetes_version, "1.31.0");
  hub::MirelKubernetesRelease again;
  ASSERT_TRUE(middle.ConvertTo(&again));
  // The same JSON, changed only by the "v" in both versions, serves as the expected result.
  hub_filled["spec"]["version"] = "v2.0.0";
  hub_filled["spec"]["kubernetes"]["version"] = "v1.31.0";
  EXPECT_EQ(WithoutData(again, from.type_meta), runtime::Marshal(Read<hub::MirelKubernetesRelease>(hub_filled.dump())));
}

// Only the hub's release and list carry the hub's mark.
template <typename T>
concept HubMarked = requires(const T& t) { t.Hub(); };
// These are checked when the test is compiled, so a mark missing from the hub or added to a spoke
// stops the build.
static_assert(HubMarked<hub::MirelKubernetesRelease> && HubMarked<hub::MirelKubernetesReleaseList>);
static_assert(!HubMarked<v1alpha1::MirelKubernetesRelease> && !HubMarked<v1alpha1::MirelKubernetesReleaseList>);
static_assert(!HubMarked<v1alpha2::MirelKubernetesRelease> && !HubMarked<v1alpha2::MirelKubernetesReleaseList>);

TYPED_TEST(ReleaseConversion, EdgeCases) {
  using R = typename TypeParam::R;
  struct Case {
    // `spoke` is the spec to start from and `hub_spec` the expected hub spec. An empty `back_spec`
    // means that the spoke must return exactly as it was read. The "v" is added whenever it is
    // missing, even to an empty version, which becomes "v", while "v9" stays as it is.
    std::string name, spoke, hub_spec, back_spec;
  } cases[] = {
      {"version gains v", R"({"version":"1.2.3"})",
       R"({"version":"v1.2.3","kubernetes":{"version":"v","etcd":null,"coredns":null}})", R"({"version":"1.2.3"})"},
      {"v kept", R"({"version":"v9","kubernetesVersion":"v1"})",
       R"({"version":"v9","kubernetes":{"version":"v1","etcd":null,"coredns":null}})", ""},
      {"empty versions", R"({"version":""})", R"({"version":"v","kubernetes":{"version":"v","etcd":null,"coredns":null}})",
       ""},
      {"second etcd wins, other dropped", R"({"version":"","images":[{"name":"etcd","tag":"1"},{"name":"etcd","tag":"2"},{"name":"x"}]})",
       R"({"version":"v","kubernetes":{"version":"v","etcd":{"imageTag":"2"},"coredns":null}})", ""},
      {"no node image, no OS images", R"({"version":"","nodeImageRef":null})",
       R"({"version":"v","kubernetes":{"version":"v","etcd":null,"coredns":null}})", ""},
      {"node image keeps only its name", R"({"version":"","nodeImageRef":{"kind":"K","name":"n","uid":"u"}})",
       R"({"version":"v","kubernetes":{"version":"v","etcd":null,"coredns":null},"osImages":[{"name":"n"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R spoke = Read<R>(R"({"spec":)" + c.spoke + "}");
    hub::MirelKubernetesRelease h;
    ASSERT_TRUE(spoke.ConvertTo(&h));
    EXPECT_EQ(Text(h.spec), c.hub_spec);
    // A source without annotations gives a destination with the conversion data alone.
    ASSERT_TRUE(h.metadata.annotations);
    // The source had no annotations, so one entry means that nothing but the data was added.
    EXPECT_EQ(h.metadata.annotations->size(), 1u);
    R back;
    ASSERT_TRUE(back.ConvertFrom(&h));
    // With two etcd entries tagged 1 and 2 and an unknown x, the hub keeps only tag 2. All three
    // images still return, because they are read from the data.
    EXPECT_EQ(Text(back.spec), c.back_spec.empty() ? Text(spoke.spec) : c.back_spec);
  }

  // A hub with empty OS images gives no node image; without data, components come in order.
  auto h = Read<hub::MirelKubernetesRelease>(
      R"({"spec":{"version":"v2","kubernetes":{"version":"v1","kube-vip":{"imageTag":"k"},"pause":{"imageTag":"p"},)"
      R"("coredns":{"imageTag":"c"},"etcd":{"imageTag":"e"}},"osImages":[]}})");
  R spoke;
  ASSERT_TRUE(spoke.ConvertFrom(&h));
  // The input names kube-vip first and etcd last, so the order of the images is set by the
  // conversion and not by the text. The empty list of OS images leaves the node image unset.
  EXPECT_EQ(Text(spoke.spec),
            R"({"version":"v2","kubernetesVersion":"v1","images":[{"name":"etcd","tag":"e"},{"name":"coredns","tag":"c"},)"
            R"({"name":"pause","tag":"p"},{"name":"kube-vip","tag":"k"}]})");

  // Without the data, what the spoke cannot hold is lost.
  auto two = Read<hub::MirelKubernetesRelease>(std::string(kHubText));
  R lossy;
  ASSERT_TRUE(lossy.ConvertFrom(&two));
  // Clearing the set removes the stored hub spec, so the next conversion has only the spoke's own
  // fields to work from.
  lossy.metadata.annotations->clear();
  hub::MirelKubernetesRelease back;
  ASSERT_TRUE(lossy.ConvertTo(&back));
  // Only "a" survived, as the node image; "b" went with the data.
  EXPECT_EQ(back.spec.os_images->size(), 1u);
  EXPECT_FALSE(back.spec.bootstrap_packages);
}

TYPED_TEST(ReleaseConversion, UnreadableDataFailsAndStays) {
  using R = typename TypeParam::R;
  // The annotation is valid JSON, but its spec is an array where an object is needed, so the
  // failure comes from the type and not from the syntax.
  R spoke = Read<R>(R"({"metadata":{"annotations":{"run.mirel.corvan.com/conversion-data":"{\"spec\":[1]}"}},)"
                    R"("spec":{"version":"1"}})");
  hub::MirelKubernetesRelease h;
  auto st = spoke.ConvertTo(&h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal array into Go struct field MirelKubernetesRelease.spec of type "
            "v1alpha3.MirelKubernetesReleaseSpec");
  // The fields are converted before the data is read. When reading fails, the hub therefore
  // already has its version and its own copy of the annotations, and the text remains on both
  // sides. A caller must not take a filled destination as a sign of success.
  EXPECT_EQ(Annotation(spoke), R"({"spec":[1]})");
  EXPECT_EQ(Annotation(h), R"({"spec":[1]})");
  EXPECT_EQ(h.spec.version, "v1");

  // The other direction, this time with text that breaks off after its first character.
  auto bad = Read<hub::MirelKubernetesRelease>(
      R"({"metadata":{"annotations":{"run.mirel.corvan.com/conversion-data":"{"}},"spec":{"version":"v3"}})");
  R out;
  auto from = out.ConvertFrom(&bad);
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().Message(), "unexpected end of JSON input");
  // Again the fields are already converted when the error is returned, and the source keeps its
  // annotation.
  EXPECT_EQ(out.spec.version, "v3");
  EXPECT_EQ(Annotation(bad), "{");
}

TYPED_TEST(ReleaseConversion, MixedCaseKeysRestore) {
  using R = typename TypeParam::R;
  auto h = Read<hub::MirelKubernetesRelease>(
      R"({"metadata":{"annotations":{"run.mirel.corvan.com/conversion-data":)"
      R"("{\"SPEC\":{\"Version\":\"1.0\",\"KubernetesVersion\":\"9\",\"NodeImageRef\":{\"Name\":\"x\"},\"IMAGES\":[{\"NAME\":\"a\"}]}}"}},)"
      R"("spec":{"version":"v1.0"}})");
  R spoke;
  ASSERT_TRUE(spoke.ConvertFrom(&h));
  // The hub sets nothing but version v1.0, so the Kubernetes version, the image and the node image
  // can come only from the data, whose member names differ in case from the declared ones. This
  // relies on the case folding that UnmarshalAnnotation applies by default.
  EXPECT_EQ(Text(spoke.spec),
            R"({"version":"1.0","kubernetesVersion":"9","images":[{"name":"a"}],"nodeImageRef":{"name":"x"}})");
}

TYPED_TEST(ReleaseConversion, ListsCarryNoData) {
  using L = typename TypeParam::L;
  // The second item is an empty object, which has to convert without an error too.
  L list = Read<L>(R"({"metadata":{"resourceVersion":"7"},"items":[{"spec":{"version":"1","images":[{"name":"x"}]}},{}]})");
  hub::MirelKubernetesReleaseList h;
  ASSERT_TRUE(list.ConvertTo(&h));
  ASSERT_EQ(h.items->size(), 2u);
  EXPECT_EQ(h.metadata.resource_version, "7");
  // The items are converted field by field but get no annotation, unlike a release converted by
  // itself.
  EXPECT_FALSE(h.items->front().metadata.annotations);
  EXPECT_EQ(h.items->front().spec.version, "v1");
  L back;
  ASSERT_TRUE(back.ConvertFrom(&h));
  EXPECT_FALSE(back.items->front().spec.images);  // lost: no data on items
  EXPECT_FALSE(back.items->front().metadata.annotations);

  L absent;
  hub::MirelKubernetesReleaseList none;
  // The destination starts with a list that is present, so the check below shows that converting
  // an unset list clears it rather than leaving the old one.
  none.items.emplace();
  ASSERT_TRUE(absent.ConvertTo(&none));
  EXPECT_FALSE(none.items);
}

TYPED_TEST(ReleaseConversion, RegisteredConversions) {
  using R = typename TypeParam::R;
  using L = typename TypeParam::L;
  using Spec = decltype(R{}.spec);
  using Status = decltype(R{}.status);
  runtime::Scheme scheme;
  ASSERT_TRUE(TypeParam::RegisterConversions(scheme));
  ASSERT_TRUE(TypeParam::RegisterConversions(scheme));  // a second run replaces, adds nothing
  const auto& table = scheme.Conversions();
  // Eight entries are four pairs, release, list, status and spec, in both directions. The check
  // must stop the test because the loop below indexes the table.
  ASSERT_EQ(table.size(), 8u);
  // Record types are compared by address, and the position counts as well. Only the two spec
  // conversions are marked as handwritten, and they come last.
  struct Want {
    const runtime::RecordType* in;
    const runtime::RecordType* out;
    bool handwritten;
  } want[] = {
      {R::Codec().record, hub::MirelKubernetesRelease::Codec().record, false},
      {hub::MirelKubernetesRelease::Codec().record, R::Codec().record, false},
      {L::Codec().record, hub::MirelKubernetesReleaseList::Codec().record, false},
      {hub::MirelKubernetesReleaseList::Codec().record, L::Codec().record, false},
      {Status::Codec().record, hub::MirelKubernetesReleaseStatus::Codec().record, false},
      {hub::MirelKubernetesReleaseStatus::Codec().record, Status::Codec().record, false},
      {Spec::Codec().record, hub::MirelKubernetesReleaseSpec::Codec().record, true},
      {hub::MirelKubernetesReleaseSpec::Codec().record, Spec::Codec().record, true},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(table[i].in, want[i].in) << i;
    EXPECT_EQ(table[i].out, want[i].out) << i;
    EXPECT_EQ(table[i].handwritten, want[i].handwritten) << i;
  }

  // Each pair converts through the registry by its function.
  R spoke = Read<R>(SpokeText(TypeParam::Version()));
  hub::MirelKubernetesRelease h;
  ASSERT_TRUE(scheme.Convert(spoke, &h));
  EXPECT_EQ(h.spec.version, "v1.2.3");
  EXPECT_FALSE(h.metadata.annotations->contains(std::string(kDataAnnotation)));  // no data through the registry
  R back;
  ASSERT_TRUE(scheme.Convert(h, &back));
  // The source had five images. The one called other has no place in the hub and, with no data
  // stored, does not return.
  EXPECT_EQ(back.spec.images->size(), 4u);
  Spec spec;
  ASSERT_TRUE(scheme.Convert(h.spec, &spec));
  // For the same reason the version keeps the "v" it gained in the hub instead of going back to
  // 1.2.3.
  EXPECT_EQ(spec.version, "v1.2.3");
  hub::MirelKubernetesReleaseSpec hub_spec;
  ASSERT_TRUE(scheme.Convert(spoke.spec, &hub_spec));
  EXPECT_EQ(hub_spec.kubernetes.version, "v1.28.1");
  Status status;
  ASSERT_TRUE(scheme.Convert(h.status, &status));
  EXPECT_EQ(status.conditions->size(), 1u);
  L list;
  hub::MirelKubernetesReleaseList hub_list;
  // Both lists are unset, so only the success of the two calls is checked.
  ASSERT_TRUE(scheme.Convert(list, &hub_list));
  ASSERT_TRUE(scheme.Convert(hub_list, &list));

  // Source and destination have the same type here, a pair that is not among the eight, and the
  // error names both sides with their version.
  auto unknown = scheme.Convert(spoke, &back);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "converting (" + TypeParam::Version() + ".MirelKubernetesRelease) to (" +
                                           TypeParam::Version() + ".MirelKubernetesRelease): unknown conversion");
}

TEST(MarshalData, SortedCompactEscapedWithoutMetadata) {
  v1alpha2::MirelKubernetesRelease src;
  src.metadata.name = "gone";
  src.spec.version = "<&>";
  src.spec.repository = "r";
  hub::MirelKubernetesRelease dst;
  ASSERT_TRUE(MarshalData(src, dst));
  EXPECT_EQ(Annotation(dst), R"({"spec":{"repository":"r","version":"\u003c\u0026\u003e"},"status":{}})");
  // An earlier value is replaced; other annotations stay.
  (*dst.metadata.annotations)["keep"] = "1";
  src.spec.version = "2";
  ASSERT_TRUE(MarshalAnnotation("other/key", src, dst));
  // The set now holds the conversion data, "keep" and "other/key": writing under one key does not
  // disturb the others.
  EXPECT_EQ(dst.metadata.annotations->size(), 3u);
  EXPECT_EQ(dst.metadata.annotations->at("other/key"), R"({"spec":{"repository":"r","version":"2"},"status":{}})");

  // Reading leaves an empty set behind, and nothing happens without the annotation.
  hub::MirelKubernetesRelease target;
  v1alpha2::MirelKubernetesRelease holder;
  holder.metadata.annotations.emplace();
  (*holder.metadata.annotations)[std::string(kDataAnnotation)] = R"({"spec":{"version":"x"}})";
  auto ok = UnmarshalData(holder, target);
  ASSERT_TRUE(ok);
  // The result has two layers: `ok` tells whether reading succeeded, and the value inside it
  // whether there was an annotation to read.
  EXPECT_TRUE(*ok);
  EXPECT_EQ(target.spec.version, "x");
  ASSERT_TRUE(holder.metadata.annotations);
  EXPECT_TRUE(holder.metadata.annotations->empty());
  // The first call removed the annotation, so a second one succeeds with false and reads nothing.
  auto none = UnmarshalData(holder, target);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Read into the object that holds it: the data may change or drop the annotations it is read
  // from.
  struct Case {
    // This is raw JSON, placed as the annotations member of the stored text, so decoding into the
    // same object overwrites the set that held the text.
    std::string annotations;
    ::pkg::api::runtime::SharedMap<std::string> want;
  } cases[] = {
      {R"({"x":"y","run.mirel.corvan.com/conversion-data":"again"})", std::map<std::string, std::string>{{"x", "y"}}},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    v1alpha2::MirelKubernetesRelease self;
    self.metadata.annotations.emplace();
    (*self.metadata.annotations)[std::string(kDataAnnotation)] =
        R"({"metadata":{"annotations":)" + c.annotations + R"(},"spec":{"version":"s"}})";
    auto own = UnmarshalData(self, self);
    ASSERT_TRUE(own);
    EXPECT_TRUE(*own);
    EXPECT_EQ(self.spec.version, "s");
    // In the first case the decoded set brings its own conversion data, "again", which is erased
    // too, so only x remains. In the second, null drops the whole set and there is nothing left to
    // erase from.
    EXPECT_EQ(self.metadata.annotations, c.want);
  }
}

}  // namespace
}  // namespace apis::run::util::conversion

/*
 * Tests the hub kinds: how they read and write JSON, what absent and empty members look like on
 * the wire, and whether copies are independent of their source. Free-form maps get the closest
 * look, through a table that pairs each kind with a way to reach its map, so that one loop covers
 * the kinds alike. The remaining tests cover the counting of value sources, absent list entries
 * and the condition accessors.
 */
#include "apis/run/v1alpha3/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace apis::run::v1alpha3 {
namespace {

namespace runtime = ::pkg::api::runtime;
using Json = runtime::Json;

// A file that cannot be opened gives an empty text and no error here; the caller meets it when it
// decodes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves the nested records, such as a spec or an image, which are not kinds of their own.
template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(OSImageList, ServedListDecodesAndEncodesToTheSameForm) {
  const std::string served = ReadFile(std::string(OZV_TEST_SRCDIR) + "/testdata/osimages.json");
  OSImageList list;
  auto st = runtime::Unmarshal(served, list);
  ASSERT_TRUE(st) << st.error().Message();
  // Stops the test on a wrong size, because the indexing below would otherwise read past the end
  // of the list.
  ASSERT_EQ(list.items->size(), 2u);
  const auto& ubuntu = (*list.items)[0].spec;
  EXPECT_EQ(ubuntu.os.name, "ubuntu");
  EXPECT_EQ(ubuntu.os.version, "22.04");
  EXPECT_EQ(ubuntu.os.arch, "amd64");
  EXPECT_EQ(ubuntu.image.ref.values()->at("diskSizeGiB"), 20);
  EXPECT_EQ((*list.items)[1].spec.os.variant, "minimal");

  std::string ours = runtime::Marshal(list);
  // Compared as parsed JSON, so key order and white space of the served file do not count. The
  // second round below can compare exact text, since both sides then come from the same encoder.
  EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(served));
  OSImageList again;
  ASSERT_TRUE(runtime::Unmarshal(ours, again));
  EXPECT_EQ(runtime::Marshal(again), ours);
}

TEST(Kinds, EmptyForms) {
  EXPECT_EQ(runtime::Marshal(OSImage{}),
            R"({"metadata":{},"spec":{"kubernetesVersion":"","os":{"type":"","name":"","version":"","arch":""},)"
            R"("image":{"type":"","ref":null}},"status":{}})");
  EXPECT_EQ(runtime::Marshal(ClusterBootstrapTemplate{}), R"({"metadata":{},"spec":null})");
  EXPECT_EQ(runtime::Marshal(ClusterBootstrap{}), R"({"metadata":{},"spec":null,"status":{}})");
  EXPECT_EQ(runtime::Marshal(MirelKubernetesRelease{}),
            R"({"metadata":{},"spec":{"version":"","kubernetes":{"version":"","etcd":null,"coredns":null}},"status":{}})");
  EXPECT_EQ(runtime::Marshal(PlyxControllerConfig{}),
            R"({"metadata":{},"spec":{"deployment":{},"plyxController":{"deployment":{},"config":{}}},"status":{}})");
  EXPECT_EQ(runtime::Marshal(OSImageList{}), R"({"metadata":{},"items":null})");
  // An empty list and an absent one stay apart: the brackets are read as a present list and
  // written back as brackets, where the default object writes null.
  OSImageList read;
  ASSERT_TRUE(runtime::Unmarshal(R"({"items":[]})", read));
  EXPECT_EQ(runtime::Marshal(read), R"({"metadata":{},"items":[]})");
}

TEST(MachineImageInfo, RefCopies) {
  MachineImageInfo absent;
  // The copy must not turn an absent map into a present, empty one, which is the case that
  // follows.
  EXPECT_FALSE(absent.DeepCopy()->ref.present());

  MachineImageInfo empty{"ova", runtime::AnyMap::Values{}};
  auto empty_copy = empty.DeepCopy();
  ASSERT_TRUE(empty_copy->ref.present());
  EXPECT_TRUE(empty_copy->ref.values()->empty());
}

// A free-form member of a kind: an object of the kind made ready to hold the map, and the way
// to the map.
struct FreeFormMember {
  std::string name;
  // Gives the caller a new object on each call, so the rows of the loop do not affect each other.
  std::function<std::unique_ptr<runtime::Object>()> make;
  // The reference points into the object passed in and is valid while that object lives.
  std::function<runtime::AnyMap&(runtime::Object&)> at;
};

// Hides the kind K behind runtime::Object so that different kinds fit in one table. Callers name K
// explicitly, which lets captureless lambdas convert to the function pointers. The cast throws
// std::bad_cast if the object is of another kind.
template <typename K>
FreeFormMember MemberOf(std::string name, void (*ready)(K&), runtime::AnyMap& (*at)(K&)) {
  return {std::move(name),
          [ready] {
            auto o = std::make_unique<K>();
            ready(*o);
            return o;
          },
          [at](runtime::Object& o) -> runtime::AnyMap& { return at(dynamic_cast<K&>(o)); }};
}

// A bootstrap plan with a package of its own and a further one, each with values.
template <typename K>
void WithPackages(K& o) {
  o.spec.emplace();
  // The ValuesFrom is present though empty, because CniValues dereferences it without a check.
  o.spec->cni = ClusterBootstrapPackage{"antrea", ValuesFrom{}};
  o.spec->additional_packages =
      std::vector<std::optional<ClusterBootstrapPackage>>{ClusterBootstrapPackage{"x", ValuesFrom{}}};
}
template <typename K>
runtime::AnyMap& CniValues(K& o) {
  // Needs an object prepared by WithPackages: the spec, the package and its ValuesFrom are
  // optional and must be present. The same holds for FurtherValues and its first list entry.
  return o.spec->cni->values_from->inline_;
}
template <typename K>
runtime::AnyMap& FurtherValues(K& o) {
  return o.spec->additional_packages->at(0)->values_from->inline_;
}

// Every free-form member of every kind, copied by the kind's DeepCopyObject: the copy holds the
// values as they are (integers at the ends of 64 bits stay integers, nested or not) and shares
// nothing with its source.
TEST(FreeForm, CopiesKeepEveryValueAsItIs) {
  const FreeFormMember members[] = {
      MemberOf<OSImage>(
          "OSImage spec.image.ref", [](OSImage&) {}, [](OSImage& o) -> runtime::AnyMap& { return o.spec.image.ref; }),
      MemberOf<ClusterBootstrap>("ClusterBootstrap spec.cni.valuesFrom.inline", &WithPackages, &CniValues),
      MemberOf<ClusterBootstrap>("ClusterBootstrap spec.additionalPackages[0].valuesFrom.inline", &WithPackages,
                                 &FurtherValues),
      MemberOf<ClusterBootstrapTemplate>("ClusterBootstrapTemplate spec.cni.valuesFrom.inline", &WithPackages,
                                         &CniValues),
      MemberOf<ClusterBootstrapTemplate>("ClusterBootstrapTemplate spec.additionalPackages[0].valuesFrom.inline",
                                         &WithPackages, &FurtherValues),
  };
  struct Value {
    Json v;
    std::string text;
  };
  // A detour through a double would show in each row: the largest signed and unsigned values are
  // not exactly representable, and the smallest signed one, though exact, would change its type.
  const Value values[] = {
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& m : members) {
    for (const auto& value : values) {
      SCOPED_TRACE(m.name + " holding " + value.text);
      Json nested = Json::object();
      nested["k"] = Json::array({value.v, "s"});
      auto src = m.make();
      // The value sits both at the top and inside an array in an object, so a copy that treats
      // nested levels differently fails as well.
      m.at(*src) = runtime::AnyMap::Values{{"n", value.v}, {"o", nested}};
      auto copy = src->DeepCopyObject();
      ASSERT_TRUE(copy);
      const auto& held = *m.at(*copy).values();
      // Checked beside the value, so that a number which stays equal but changes its type is
      // caught.
      EXPECT_EQ(held.at("n").type(), value.v.type());
      EXPECT_EQ(held.at("n"), value.v);
      EXPECT_EQ(held.at("o")["k"][0], value.v);
      // Encodes the map alone. For the largest signed value both places must read
      // 9223372036854775807, with no exponent and no rounding.
      EXPECT_EQ(platform::gojson::Marshal(runtime::EncodeValue(runtime::kAnyMap, &m.at(*copy))),
                R"({"n":)" + value.text + R"(,"o":{"k":[)" + value.text + R"(,"s"]}})");
      EXPECT_EQ(runtime::Marshal(*copy), runtime::Marshal(*src));
      (*m.at(*copy).values())["o"]["k"][1] = "changed";
      // The change to the copy was made three levels down, so sharing at any level on that path
      // would show here.
      EXPECT_EQ(m.at(*src).values()->at("o")["k"][1], "s");
    }
  }
}

// A served list whose objects hold numbers that no field of theirs reads reads whole; a number
// a free-form member cannot hold fails with Go's message for it.
TEST(OSImageList, NumbersOnlyTheReaderJudges) {
  OSImageList list;
  auto st = runtime::Unmarshal(
      R"({"items":[{"metadata":{"name":"a"},"spec":{"zzz":1e400,"os":{"name":"ubuntu","build":-1e999}}},)"
      R"({"metadata":{"name":"b"},"spec":{"image":{"ref":{"size":18446744073709551615,"n":-0,"r":1.0}}}}]})",
      list);
  // Neither 1e400 nor -1e999 fits a double, yet both stand under keys that no field reads, so
  // decoding must pass over them.
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(list.items->size(), 2u);
  EXPECT_EQ((*list.items)[0].spec.os.name, "ubuntu");
  // Numbers decoded from text into a free-form map are rounded to a double: 18446744073709551615
  // becomes 2 to the 64th, written as 18446744073709552000, while -0 is written as 0 and 1.0 as 1.
  // Values set from code, as in the copy test above, stay integers.
  EXPECT_EQ(Encode((*list.items)[1].spec.image), R"({"type":"","ref":{"n":0,"r":1,"size":18446744073709552000}})");

  OSImage image;
  // Here the same 1e400 stands inside the free-form map, where it has to be held, so the read
  // fails and the message names the path down to ref.
  auto bad = runtime::Unmarshal(R"({"spec":{"image":{"ref":{"a":[1e400]}}}})", image);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number 1e400 into Go struct field MachineImageInfo.spec.image.ref of type float64");
}

TEST(ValuesFrom, CountFields) {
  ValuesFrom all{runtime::AnyMap::Values{}, "secret", ::pkg::api::core::v1::TypedLocalObjectReference{}};
  struct Case {
    const char* name;
    ValuesFrom v;
    int want;
  };
  const Case cases[] = {
      {"empty inline map and a secret", {runtime::AnyMap::Values{}, "secret", std::nullopt}, 2},
      {"all three", all, 3},
      {"nothing", {}, 0},
      {"provider only", {{}, "", ::pkg::api::core::v1::TypedLocalObjectReference{}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CountFields(&c.v), c.want) << c.name;
  EXPECT_EQ(CountFields(nullptr), 0);

  // The empty inline map is not written, so the object read back counts one source less.
  ValuesFrom back;
  // The secret is the source that survives the round trip of the first case, so 2 becomes 1.
  ASSERT_TRUE(runtime::FromJSON(runtime::ToJSON(cases[0].v), &back));
  EXPECT_EQ(CountFields(&back), 1);
}

TEST(Bootstrap, AbsentEntriesStayAbsent) {
  ClusterBootstrapTemplateSpec spec;
  spec.additional_packages = std::vector<std::optional<ClusterBootstrapPackage>>{std::nullopt, ClusterBootstrapPackage{"x", {}}};
  auto copy = spec.DeepCopy();
  // An absent entry keeps its place in the list; dropping it would move the package from index 1
  // to 0. It is written as null.
  EXPECT_FALSE((*copy->additional_packages)[0]);
  EXPECT_EQ(Encode(*copy), R"({"additionalPackages":[null,{"refName":"x"}]})");

  PlyxDeployment d;
  d.tolerations = std::vector<runtime::Map<std::string>>{std::nullopt, std::map<std::string, std::string>{{"key", "k"}}};
  auto dc = d.DeepCopy();
  EXPECT_FALSE((*dc->tolerations)[0]);
  EXPECT_EQ(Encode(*dc), R"({"tolerations":[null,{"key":"k"}]})");
}

TEST(KubernetesSpec, ComponentImagesWithoutValues) {
  // The absent etcd and coredns are written as null, while the absent pause and kube-vip are left
  // out.
  EXPECT_EQ(Encode(KubernetesSpec{}), R"({"version":"","etcd":null,"coredns":null})");
}

TEST(MirelKubernetesRelease, ConditionsAccessors) {
  MirelKubernetesRelease r;
  r.Hub();
  EXPECT_FALSE(r.GetConditions());
  r.SetConditions(std::vector<external::cluster_api::api::core::v1beta1::Condition>{{"Ready", "True", "", {}, "", ""}});
  EXPECT_EQ(r.status.conditions->size(), 1u);
  ClusterBootstrap b;
  b.SetConditions(std::vector<external::cluster_api::api::core::v1beta1::Condition>{});
  // A present but empty condition list is left out of the status, just as an absent one is.
  EXPECT_EQ(runtime::Marshal(b), R"({"metadata":{},"spec":null,"status":{}})");
}

}  // namespace
}  // namespace apis::run::v1alpha3

#include "apis/run/v1alpha3/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace apis::run::v1alpha3 {
namespace {

namespace runtime = ::pkg::api::runtime;
using Json = runtime::Json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(OSImageList, ServedListDecodesAndEncodesToTheSameForm) {
  const std::string served = ReadFile(std::string(OZV_TEST_SRCDIR) + "/testdata/osimages.json");
  OSImageList list;
  auto st = runtime::Unmarshal(served, list);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(list.items->size(), 2u);
  const auto& ubuntu = (*list.items)[0].spec;
  EXPECT_EQ(ubuntu.os.name, "ubuntu");
  EXPECT_EQ(ubuntu.os.version, "22.04");
  EXPECT_EQ(ubuntu.os.arch, "amd64");
  EXPECT_EQ(ubuntu.image.ref.values()->at("diskSizeGiB"), 20);
  EXPECT_EQ((*list.items)[1].spec.os.variant, "minimal");

  std::string ours = runtime::Marshal(list);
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
  OSImageList read;
  ASSERT_TRUE(runtime::Unmarshal(R"({"items":[]})", read));
  EXPECT_EQ(runtime::Marshal(read), R"({"metadata":{},"items":[]})");
}

TEST(MachineImageInfo, RefIsCopiedThroughJson) {
  MachineImageInfo absent;
  EXPECT_FALSE(absent.DeepCopy()->ref.present());

  MachineImageInfo empty{"ova", runtime::AnyMap::Values{}};
  auto empty_copy = empty.DeepCopy();
  ASSERT_TRUE(empty_copy->ref.present());
  EXPECT_TRUE(empty_copy->ref.values()->empty());

  MachineImageInfo src{"ova", runtime::AnyMap::Values{{"n", 3}, {"o", Json::parse(R"({"a":{"b":1}})")}}};
  OSImage image;
  image.spec.image = src;  // the kind's copy takes the same road
  auto copy = image.DeepCopy();
  const auto& n = copy->spec.image.ref.values()->at("n");
  EXPECT_TRUE(n.is_number_float());
  EXPECT_EQ(n.get<double>(), 3.0);
  EXPECT_EQ(Encode(copy->spec.image), R"({"type":"ova","ref":{"n":3,"o":{"a":{"b":1}}}})");
  (*copy->spec.image.ref.values())["o"]["a"]["b"] = 2;
  EXPECT_EQ(image.spec.image.ref.values()->at("o")["a"]["b"], 1);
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
  ASSERT_TRUE(runtime::FromJSON(runtime::ToJSON(cases[0].v), &back));
  EXPECT_EQ(CountFields(&back), 1);
}

TEST(ValuesFrom, InlineCopyIsDeepAndFloats) {
  ValuesFrom src{runtime::AnyMap::Values{{"replicas", 2}, {"nested", Json::parse(R"({"k":"v"})")}}, "", std::nullopt};
  ClusterBootstrapPackage pkg{"antrea", src};
  auto copy = pkg.DeepCopy();
  auto& inline_ = *copy->values_from->inline_.values();
  EXPECT_TRUE(inline_.at("replicas").is_number_float());
  inline_["nested"]["k"] = "changed";
  EXPECT_EQ(src.inline_.values()->at("nested")["k"], "v");
}

TEST(Bootstrap, AbsentEntriesStayAbsent) {
  ClusterBootstrapTemplateSpec spec;
  spec.additional_packages = std::vector<std::optional<ClusterBootstrapPackage>>{std::nullopt, ClusterBootstrapPackage{"x", {}}};
  auto copy = spec.DeepCopy();
  EXPECT_FALSE((*copy->additional_packages)[0]);
  EXPECT_EQ(Encode(*copy), R"({"additionalPackages":[null,{"refName":"x"}]})");

  PlyxDeployment d;
  d.tolerations = std::vector<runtime::Map<std::string>>{std::nullopt, std::map<std::string, std::string>{{"key", "k"}}};
  auto dc = d.DeepCopy();
  EXPECT_FALSE((*dc->tolerations)[0]);
  EXPECT_EQ(Encode(*dc), R"({"tolerations":[null,{"key":"k"}]})");
}

TEST(KubernetesSpec, ComponentImagesWithoutValues) {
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
  EXPECT_EQ(runtime::Marshal(b), R"({"metadata":{},"spec":null,"status":{}})");
}

}  // namespace
}  // namespace apis::run::v1alpha3

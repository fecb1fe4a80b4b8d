/*
 * Tests the v1alpha1 kinds through their JSON text and their copies. Wire forms are compared with
 * golden text and with literal strings, v1alpha2 is read beside v1alpha1 to show that both write
 * the same form, and deep copies are changed to show that the source stays as it was.
 */
#include "apis/run/v1alpha1/types.h"

#include <gtest/gtest.h>

#include "apis/run/v1alpha2/types.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace apis::run::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;

TEST(Kinds, GoldenWireForms) {
  auto got = pkg::api::apitest::WireForms(KindPrototypes());
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(ContainerImage, String) {
  struct Case {
    ContainerImage image;
    std::string want;
  } cases[] = {
      {{"reg.io/k8s", "etcd", "3.5"}, "reg.io/k8s/etcd:3.5"},
      {{"", "etcd", ""}, "etcd"},
      {{"", "", "1"}, ":1"},
      {{"r", "", ""}, "r/"},
      {{"a:b", "c/d", "e@f"}, "a:b/c/d:e@f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.image.String(), c.want);
  EXPECT_EQ(v1alpha2::ContainerImage({"r", "n", "t"}).String(), "r/n:t");
}

TEST(Kinds, EdgeForms) {
  // Metadata, version and status are written even when empty; the absent images and node image
  // leave no key behind.
  EXPECT_EQ(runtime::Marshal(MirelKubernetesRelease{}), R"({"metadata":{},"spec":{"version":""},"status":{}})");
  // An absent queries or results list is written as null instead of being left out.
  EXPECT_EQ(runtime::Marshal(Capability{}),
            R"({"metadata":{},"spec":{"serviceAccountName":"","queries":null},"status":{"results":null}})");

  // The two spoke versions write the same form but for the version.
  const std::string text =
      R"({"kind":"MirelKubernetesRelease","apiVersion":"run.mirel.corvan.com/v1alpha1","metadata":{"name":"r"},)"
      R"("spec":{"version":"1","images":[{"name":"etcd"}],"nodeImageRef":{"name":"n"}},"status":{}})";
  MirelKubernetesRelease one;
  ASSERT_TRUE(runtime::Unmarshal(text, one));
  v1alpha2::MirelKubernetesRelease two;
  std::string text2 = text;
  // Replaces the eight characters of the version, which occurs once in the text.
  text2.replace(text2.find("v1alpha1"), 8, "v1alpha2");
  ASSERT_TRUE(runtime::Unmarshal(text2, two));
  EXPECT_EQ(runtime::Marshal(one), text);
  EXPECT_EQ(runtime::Marshal(two), text2);
}

TEST(Copies, ShareNothing) {
  Capability src;
  ASSERT_TRUE(runtime::Unmarshal(
      R"({"spec":{"queries":[{"name":"q","objects":[{"name":"o","objectReference":{"name":"x"},"withAnnotations":{"a":"b"}}]}]}})",
      src));
  // The text taken before the copy changes is the reference: a shared list, map or nested record
  // would show up in the second marshal.
  const std::string before = runtime::Marshal(src);
  auto copy = src.DeepCopy();
  (*copy->spec.queries->front().objects->front().with_annotations)["a"] = "c";
  copy->spec.queries->front().objects->front().object_reference.name = "y";
  EXPECT_EQ(runtime::Marshal(src), before);

  MirelKubernetesRelease release;
  release.spec.node_image_ref.emplace().name = "n";
  // One condition with empty members gives the copy's list an element to change.
  release.status.conditions.emplace(1);
  auto other = release.DeepCopy();
  other->spec.node_image_ref->name = "m";
  other->GetConditions()->front().type = "Ready";
  EXPECT_EQ(release.spec.node_image_ref->name, "n");
  EXPECT_EQ(release.GetConditions()->front().type, "");
}

}  // namespace
}  // namespace apis::run::v1alpha1

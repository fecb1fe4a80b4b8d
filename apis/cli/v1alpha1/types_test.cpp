/*
 * Pins the wire form and the copying of the CLI plugin records. The focus is the artifacts map,
 * where a key may hold an absent list, and the list type's own copy functions.
 */
#include "apis/cli/v1alpha1/types.gen.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace apis::cli::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;

template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(Kinds, GoldenWireForms) {
  auto got = pkg::api::apitest::WireForms(KindPrototypes());
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(CLIPluginSpec, ArtifactsKeyWithAbsentList) {
  CLIPluginSpec spec;
  // An absent map is written as null, not left out, and so is an absent list within it.
  EXPECT_EQ(Encode(spec), R"({"description":"","recommendedVersion":"","artifacts":null,"optional":false})");
  spec.artifacts.emplace()["v1"];  // present key, absent list
  (*spec.artifacts)["v2"] = std::vector<Artifact>{{.image = "reg/p:2", .type = "oci", .os = "linux", .arch = "amd64"}};
  const std::string want =
      R"({"description":"","recommendedVersion":"","artifacts":{"v1":null,"v2":[{"image":"reg/p:2","type":"oci",)"
      R"("os":"linux","arch":"amd64"}]},"optional":false})";
  EXPECT_EQ(Encode(spec), want);

  CLIPlugin plugin;
  plugin.spec = spec;
  auto copy = plugin.DeepCopy();
  // Stops here if the copy lost the key, because the lookup below would throw.
  ASSERT_TRUE(copy->spec.artifacts->contains("v1"));
  EXPECT_FALSE(copy->spec.artifacts->at("v1"));
  copy->spec.artifacts->at("v2")->at(0).arch = "arm64";
  EXPECT_EQ(Encode(plugin.spec), want);
}

TEST(ArtifactList, Copies) {
  ArtifactList absent;
  EXPECT_FALSE(DeepCopy(absent));
  // The target starts with one element, so the next copy has something to clear. Copying an absent
  // list into it leaves a present, empty list, whereas DeepCopy of the same list stays absent.
  ArtifactList out = std::vector<Artifact>{{}};
  DeepCopyInto(absent, &out);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  ArtifactList two = std::vector<Artifact>{{.uri = "a"}, {.uri = "b"}};
  // The target is reused, and a later change to it must not reach two.
  DeepCopyInto(two, &out);
  (*out)[1].uri = "c";
  EXPECT_EQ((*two)[1].uri, "b");
}

}  // namespace
}  // namespace apis::cli::v1alpha1

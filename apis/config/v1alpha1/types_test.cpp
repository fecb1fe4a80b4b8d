/*
 * Pins the wire forms of the config kinds, where the order of keys is part of the format. Feature
 * has an order of its own, so it is compared as exact text when empty, when filled and after being
 * read back; FeatureGate stands beside it for contrast. The other tests cover an omitted flag and
 * the independence of deep copies.
 */
#include "apis/config/v1alpha1/types.gen.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace apis::config::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;

// Encodes a record that is not a kind, such as FeatureReference.
template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(Kinds, GoldenWireForms) {
  auto got = pkg::api::apitest::WireForms(KindPrototypes());
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

// Feature writes its status first and its type metadata last; the other kinds keep the usual order.
TEST(Feature, StatusFirstTypeMetadataLast) {
  Feature f;
  // With no type metadata set, neither kind nor apiVersion is written, so the text ends with spec.
  const std::string empty =
      R"({"status":{},"metadata":{},"spec":{"immutable":false,"discoverable":false,"activated":false,"maturity":""}})";
  EXPECT_EQ(runtime::Marshal(f), empty);
  f.type_meta = {"Feature", "config.mirel.corvan.com/v1alpha1"};
  f.metadata.name = "f";
  const std::string set =
      R"({"status":{},"metadata":{"name":"f"},"spec":{"immutable":false,"discoverable":false,"activated":false,)"
      R"("maturity":""},"kind":"Feature","apiVersion":"config.mirel.corvan.com/v1alpha1"})";
  EXPECT_EQ(runtime::Marshal(f), set);
  Feature back;
  // Reading does not depend on where the keys stand: kind comes after spec here and still reaches
  // type_meta, and writing again gives the same text.
  ASSERT_TRUE(runtime::Unmarshal(set, back));
  EXPECT_EQ(back.type_meta.kind, "Feature");
  EXPECT_EQ(runtime::Marshal(back), set);

  FeatureGate gate;
  gate.type_meta = {"FeatureGate", "config.mirel.corvan.com/v1alpha1"};
  EXPECT_EQ(runtime::Marshal(gate),
            R"({"kind":"FeatureGate","apiVersion":"config.mirel.corvan.com/v1alpha1","metadata":{},)"
            R"("spec":{"namespaceSelector":{}},"status":{}})");
}

// A false activate leaves no key, so the written text cannot tell it from a reference that never
// set it.
TEST(FeatureReference, ActivateFalseLeftOut) {
  EXPECT_EQ(Encode(FeatureReference{.name = "a"}), R"({"name":"a"})");
  EXPECT_EQ(Encode(FeatureReference{.name = "a", .activate = true}), R"({"name":"a","activate":true})");
}

TEST(FeatureGate, CopySharesNothing) {
  // Covers three kinds of container: a map of strings, a list of records and a list of strings.
  // Each is changed in the copy and then checked in the source.
  FeatureGate src;
  src.spec.namespace_selector.match_labels.emplace()["team"] = "a";
  src.spec.features = std::vector<FeatureReference>{{.name = "x", .activate = true}};
  src.status.namespaces = std::vector<std::string>{"ns"};
  auto copy = src.DeepCopy();
  (*copy->spec.namespace_selector.match_labels)["team"] = "b";
  copy->spec.features->at(0).name = "y";
  copy->status.namespaces->at(0) = "other";
  EXPECT_EQ((*src.spec.namespace_selector.match_labels)["team"], "a");
  EXPECT_EQ(src.spec.features->at(0).name, "x");
  EXPECT_EQ(src.status.namespaces->at(0), "ns");
}

}  // namespace
}  // namespace apis::config::v1alpha1

#include "pkg/api/mxc/v1alpha1/types.gen.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"

namespace pkg::api::mxc::v1alpha1 {
namespace {

TEST(Kinds, GoldenWireForms) {
  auto got = apitest::WireForms(KindPrototypes());
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

// The spec holds texts only and is copied as a value: it has no copy operations of its own.
template <typename T>
concept HasDeepCopy = requires(const T& v) { v.DeepCopy(); };
static_assert(!HasDeepCopy<ExtensionSpec>);
static_assert(HasDeepCopy<Extension>);

TEST(Extension, CopySharesNothing) {
  Extension src;
  src.spec.objects = "apiVersion: v1\nkind: ConfigMap\n";
  src.metadata.labels.emplace()["a"] = "b";
  auto copy = src.DeepCopy();
  copy->spec.objects += "---\n";
  (*copy->metadata.labels)["a"] = "c";
  EXPECT_EQ(src.spec.objects, "apiVersion: v1\nkind: ConfigMap\n");
  EXPECT_EQ((*src.metadata.labels)["a"], "b");
  EXPECT_EQ(runtime::Marshal(Extension{}), R"({"metadata":{},"spec":{"version":"","name":"","objects":""}})");
}

}  // namespace
}  // namespace pkg::api::mxc::v1alpha1

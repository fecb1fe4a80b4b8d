/*
 * Tests defaulting and copying on Images decoded from short YAML texts, so the cases begin with
 * the same absent and given states that a user's file produces. The defaulting tests cover an
 * empty document and one with values to keep. The copy test fills many kinds of nested value,
 * compares the copies, then edits one of them.
 */
#include "api/v1alpha1/types.h"

#include <gtest/gtest.h>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/defaults.h"

namespace api::v1alpha1 {
namespace {

// On a decode error this records a failure and returns an empty Image, so the calling test carries
// on and may report further mismatches.
Image Decode(std::string_view yaml) {
  auto codecs = NewSchemeAndCodecs();
  EXPECT_TRUE(codecs.has_value());
  auto d = codecs->Decode(yaml);
  if (!d) {
    ADD_FAILURE() << d.error().Message();
    return {};
  }
  // Strict findings do not make the decode fail, so they need their own check; the inputs here
  // must have none.
  EXPECT_FALSE(d->Strict.has_value());
  return d->Object;
}

TEST(DefaultsTest, EmptyDocument) {
  Image img = Decode("");
  SetObjectDefaults_Image(img);
  EXPECT_EQ(img.TypeMeta.APIVersion, "imageconfiguration.corvan.com/v1alpha1");
  EXPECT_EQ(img.TypeMeta.Kind, "Image");
  ASSERT_TRUE(img.Spec.DiskSize);
  // 20 * 1024 * 1024 * 1024 = 21474836480.
  EXPECT_EQ(img.Spec.DiskSize->Value(), 21474836480);
  EXPECT_EQ(img.Spec.DiskSize->String(), "21474836480");  // decimal notation, not 20Gi
  ASSERT_TRUE(img.Spec.CustomOVFProperties);
  EXPECT_EQ(img.Spec.CustomOVFProperties->Dravo.Version, 21);
  ASSERT_TRUE(img.Spec.RepositorySpec);
  EXPECT_EQ(img.Spec.RepositorySpec->CustomRepoLifecycle, "alwaysKeep");
  EXPECT_EQ(img.Spec.RepositorySpec->BaseRepoLifecycle, "alwaysKeep");
  EXPECT_FALSE(img.Spec.RepositorySpec->Repomds.has_value());
  // Comparing the optional with a plain record also fails if the optional is unset.
  EXPECT_EQ(img.Spec.WindowsProperties, WindowsProperties{});
  EXPECT_FALSE(img.Spec.Packages.has_value());
  EXPECT_FALSE(img.Spec.DiskLayout.has_value());
}

TEST(DefaultsTest, GivenValuesAndRepomds) {
  Image img = Decode(R"(
apiVersion: imageconfiguration.corvan.com/v1alpha1
kind: Image
spec:
  diskSize: 40G
  customOVFProperties: {}
  repositorySpec:
    baseRepoLifecycle: remove
    repomds:
      - {name: a, sslVerify: false, priority: 0}
      - {name: b, enabled: false, priority: 10}
      - {name: c, enabled: true, sslVerify: true}
)");
  SetObjectDefaults_Image(img);
  // A given quantity keeps its own suffix, unlike the default, which prints as plain digits.
  EXPECT_EQ(img.Spec.DiskSize->String(), "40G");
  EXPECT_EQ(img.Spec.CustomOVFProperties->Dravo.Version, 0);  // given, even empty: kept
  const auto& repos = *img.Spec.RepositorySpec;
  EXPECT_EQ(repos.CustomRepoLifecycle, "alwaysKeep");
  EXPECT_EQ(repos.BaseRepoLifecycle, "remove");
  // Entry a has a written 0 and c no priority, and both end at 99; b keeps its false and its 10.
  // Only a lacks enabled, and its sslVerify false must come out true.
  const struct {
    std::string_view name;
    bool enabled;
    int32_t priority;
  } want[] = {{"a", true, 99}, {"b", false, 10}, {"c", true, 99}};
  ASSERT_EQ(repos.Repomds->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = (*repos.Repomds)[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.Name, want[i].name);
    EXPECT_EQ(r.Enabled, std::optional<bool>(want[i].enabled));
    EXPECT_EQ(r.Priority, want[i].priority);
    EXPECT_TRUE(r.SSLVerify);
  }
}

TEST(DeepCopyTest, CopiesShareNothing) {
  Image img = Decode(R"(
metadata: {name: img, labels: {a: b}}
spec:
  osSpec: {name: ubuntu, version: "24.04"}
  packages: {present: [{name: curl}]}
  repositorySpec:
    debs: [{name: d, suites: [noble], components: [main], snapshot: yes}]
  windowsRegistries: [{key: k, name: val, integerValue: 5}]
  diskSize: 30Gi
  diskLayout: {usr: {mode: ReadOnly}}
)");
  auto copy = DeepCopy(&img);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, img);
  EXPECT_EQ(*img.DeepCopyObject(), img);
  Image into;
  DeepCopyInto(img, into);
  EXPECT_EQ(into, img);

  // Changing every nested part of the copy leaves the original as it was.
  const Image before = img;
  // The edits reach through different kinds of nesting: a map, a list in an optional record, a
  // list within a list, an optional number, a quantity and a record in a record.
  copy->ObjectMeta.Labels->at("a") = "changed";
  copy->Spec.Packages->Present->front().Name = "wget";
  copy->Spec.RepositorySpec->Debs->front().Suites->push_back("jammy");
  *copy->Spec.WindowsRegistries->front().IntegerValue = 7;
  copy->Spec.DiskSize =
      platform::quantity::Quantity::FromInt64(1, platform::quantity::Format::kDecimalSI);
  copy->Spec.DiskLayout->Usr->Mode = "ReadWrite";
  EXPECT_EQ(img, before);

  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(DeepCopy<Image>(nullptr), nullptr);
  EXPECT_EQ(DeepCopy<PartitionSpec>(nullptr), nullptr);
}

}  // namespace
}  // namespace api::v1alpha1

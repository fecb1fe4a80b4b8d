/*
 * Checks the registration from both sides: which kinds a registry holds afterwards, and that Image
 * objects made by the registry survive writing, reading and copying. The first test goes through
 * the codecs, the second uses a bare registry directly.
 */
#include "api/v1alpha1/register.h"

#include <gtest/gtest.h>

#include "api/v1alpha1/codec.h"

namespace api::v1alpha1 {
namespace {

namespace runtime = pkg::api::runtime;

TEST(Register, ImageAndTheMetadataKindsOfItsGroupVersion) {
  auto codecs = NewSchemeAndCodecs();
  ASSERT_TRUE(codecs.has_value()) << codecs.error().Message();
  const runtime::Scheme& scheme = codecs->Scheme();
  std::vector<std::string> kinds;
  for (const auto& [kind, type] : scheme.KnownTypes(SchemeGroupVersion())) kinds.push_back(kind);
  // The whole list is compared, so an additional kind or a different iteration order fails as
  // well.
  EXPECT_EQ(kinds, (std::vector<std::string>{"CreateOptions", "DeleteOptions", "GetOptions", "Image",
                                             "ListOptions", "PatchOptions", "UpdateOptions",
                                             "WatchEvent"}));
  // Registering twice is harmless.
  runtime::Scheme again("again");
  ASSERT_TRUE(AddToScheme(again));
  EXPECT_TRUE(AddToScheme(again));

  // ListOptions is a registered kind, so the refusal comes from the codecs accepting only Image,
  // not from an unknown kind.
  auto d = codecs->Decode("apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: ListOptions\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), R"(decoded object is of kind "ListOptions", not Image)");
}

// The registry makes, writes and reads Image objects with the format's own writer and reader.
TEST(Register, ObjectsRoundTripThroughTheRegistry) {
  runtime::Scheme scheme("test");
  ASSERT_TRUE(AddToScheme(scheme));
  auto obj = scheme.New({"imageconfiguration.corvan.com", "v1alpha1", "Image"});
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  auto& image = dynamic_cast<ImageObject&>(**obj);
  image.Image.ObjectMeta.Name = "node";
  image.Image.Spec.OSSpec.Name = "rhel";
  // No type metadata is set by hand: the expected kind and apiVersion come from the object's
  // metadata. The empty gandrelPath appears because the writer always adds it once another osSpec
  // field is set.
  const std::string text = runtime::Marshal(image);
  EXPECT_EQ(text,
            R"({"kind":"Image","apiVersion":"imageconfiguration.corvan.com/v1alpha1",)"
            R"("metadata":{"name":"node","creationTimestamp":null},)"
            R"("spec":{"osSpec":{"name":"rhel","gandrelPath":""}}})");

  auto back = scheme.Decode(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto& read = dynamic_cast<ImageObject&>(**back);
  EXPECT_EQ(read.Image.ObjectMeta.Name, "node");
  EXPECT_EQ(read.GetObjectKind().kind, "Image");
  // Equal text shows that the copy also carries the object's type metadata, which the writer
  // depends on.
  EXPECT_EQ(runtime::Marshal(*read.DeepCopyObject()), text);

  auto unknown = scheme.Decode(
      R"({"kind":"Image","apiVersion":"imageconfiguration.corvan.com/v1alpha1","spec":{"x":1}})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(strict decoding error: unknown field "spec.x")");
}

}  // namespace
}  // namespace api::v1alpha1

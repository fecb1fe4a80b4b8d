/*
 * Plugs the Image format's own writer and decoder into the type registry. The registry's record
 * type points to a codec, whose functions receive the whole ImageObject as an untyped pointer.
 * AddToScheme runs addKnownTypes, which registers Image first and stops there if that fails.
 */
#include "api/v1alpha1/register.h"

#include <fmt/format.h>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/writer.h"
#include "pkg/api/meta/v1/register.h"

namespace api::v1alpha1 {

namespace errors = platform::errors;
namespace runtime = pkg::api::runtime;

namespace {

void EncodeImageField(const runtime::FieldType&, const void* value, runtime::Json& out) {
  const auto& obj = *static_cast<const ImageObject*>(value);
  // The value is const, so the object's type metadata is put into a copy before writing.
  v1alpha1::Image img = obj.Image;
  img.TypeMeta.Kind = obj.GetObjectKind().kind;
  img.TypeMeta.APIVersion = obj.GetObjectKind().api_version;
  out = ToJSON(img);
}

errors::Status DecodeImageField(const runtime::FieldType&, const runtime::Json& in, void* value,
                           runtime::DecodeContext&) {
  auto& obj = *static_cast<ImageObject*>(value);
  std::vector<std::string> strict;
  if (auto st = DecodeImageJSON(in, obj.Image, strict); !st)
    return st;
  // Findings that leave the decoder's own status good still fail the read here: a spec of {"x":1}
  // gives: strict decoding error: unknown field "spec.x".
  if (!strict.empty())
    return errors::Fail(errors::Errorf("strict decoding error: {}", fmt::join(strict, ", ")));
  // EncodeImageField writes only the object's type metadata, so what was read must be copied
  // there.
  obj.GetObjectKind().kind = obj.Image.TypeMeta.Kind;
  obj.GetObjectKind().api_version = obj.Image.TypeMeta.APIVersion;
  return {};
}

bool NeverEmpty(const runtime::FieldType&, const void*) { return false; }

std::unique_ptr<runtime::Object> MakeImage(const runtime::RecordType&) {
  return std::make_unique<ImageObject>();
}

// Each constant holds the address of the one above it, which fixes their order and calls for
// static lifetime.
const runtime::FieldForm kImageForm{&EncodeImageField, &DecodeImageField, &NeverEmpty, &NeverEmpty};
const runtime::FieldType kImageCodec{"v1alpha1.Image", &kImageForm};
const runtime::RecordType kImageRecord{KindImage, "v1alpha1", {}, &kImageCodec, &MakeImage, false};

}  // namespace

const runtime::GroupVersion& SchemeGroupVersion() {
  static const runtime::GroupVersion gv{GroupName, Version};
  return gv;
}

const runtime::RecordType& ImageObject::Record() { return kImageRecord; }

errors::Status addKnownTypes(runtime::Scheme& scheme) {
  if (auto st = scheme.AddKnownType(SchemeGroupVersion(), kImageRecord); !st) return st;
  return pkg::api::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
}

errors::Status AddToScheme(runtime::Scheme& scheme) {
  static const runtime::SchemeBuilder builder{&addKnownTypes};
  return builder.AddToScheme(scheme);
}

}  // namespace api::v1alpha1

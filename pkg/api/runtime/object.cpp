/*
 * Binds objects to the codec: a table describes the kind and apiVersion members, and the functions
 * below hand the codec an object's field type with its untyped address. Reading and writing share
 * this path, in which obj.Type() picks the table and Address gives the memory it applies to.
 */
#include "pkg/api/runtime/object.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "platform/gojson/gojson.h"

namespace pkg::api::runtime {

namespace codec {
namespace {
// The key names run together; each field's first two numbers cut one out by offset and length, so
// 0, 4 is kind and 4, 10 is apiVersion.
constexpr char kTypeMetaKeys[] = "kindapiVersion";
constinit const Link<const FieldType> kTypeMetaTypes[] = {&kString};
constinit const Field kTypeMetaFields[] = {
    {0, 4, 0, offsetof(TypeMeta, kind), Omit::kEmpty},
    {4, 10, 0, offsetof(TypeMeta, api_version), Omit::kEmpty},
};
}  // namespace
constinit const RecordType kTypeMetaRecord{"TypeMeta", "v1",  kTypeMetaFields, &kTypeMeta,
                                           nullptr,    false, kTypeMetaKeys,   kTypeMetaTypes};
constinit const FieldType kTypeMeta = RecordOf(&kTypeMetaRecord, "v1.TypeMeta");
}  // namespace codec

const FieldType& TypeMeta::Codec() { return codec::kTypeMeta; }

GroupVersionKind TypeMeta::GetGroupVersionKind() const {
  auto gv = ParseGroupVersion(api_version);
  if (!gv) return {"", "", kind};
  return {gv->group, gv->version, kind};
}

void TypeMeta::SetGroupVersionKind(const GroupVersionKind& gvk) {
  api_version = gvk.GetGroupVersion().String();
  kind = gvk.kind;
}

namespace {
// Casting to void gives the start of the most derived object, wherever its Object base lies.
const void* Address(const Object& obj) { return dynamic_cast<const void*>(&obj); }
}  // namespace

Json ToJSON(const Object& obj) { return EncodeValue(*obj.Type().codec, Address(obj)); }

std::string Marshal(const Object& obj) {
  return platform::gojson::Marshal(ToJSON(obj));
}

errors::Status FromJSON(const Json& in, Object& obj) {
  return DecodeValue(*obj.Type().codec, in, const_cast<void*>(Address(obj)));
}

errors::Result<std::string> TryMarshal(const Object& obj) { return platform::gojson::TryMarshal(ToJSON(obj)); }

errors::Status Unmarshal(std::string_view text, Object& obj, const DecodeOptions& opts) {
  return DecodeText(*obj.Type().codec, text, const_cast<void*>(Address(obj)), opts);
}

}  // namespace pkg::api::runtime

/*
 * Sets up the JSON decoder and encoder with the same two member names, giving the decoder a
 * function from name to type and the encoder one from type to name.
 */
#include "stratolink/oxla25/types/json.h"

#include "stratolink/oxla25/types/registry.h"

namespace stratolink::oxla25::types {

namespace {

constexpr const char* kTypeMember = "_typeName";
constexpr const char* kValueMember = "_value";

// The registry is asked first, so a type entered through Add as "int" would win over the
// primitive.
std::pair<Type, bool> RegistryOrPrimitive(std::string_view name) {
  if (auto found = TypeFunc()(name); found.second) return found;
  Type t = PrimitiveTypeByName(name);
  return {t, t.valid()};
}

}  // namespace

json::Decoder NewJSONDecoder(json::Reader& r) {
  json::Decoder d(r);
  d.SetDiscriminator(kTypeMember, kValueMember, RegistryOrPrimitive);
  return d;
}

json::Encoder NewJSONEncoder(json::Writer& w) {
  json::Encoder e(w);
  // Setting the discriminators resets the type-name function, so it comes second.
  e.SetDiscriminator(kTypeMember, kValueMember,
                     json::kDiscriminatorEncodeTypeNameRootValue | json::kDiscriminatorEncodeTypeNameAllObjects);
  e.SetTypeToDiscriminatorFunc(QuorbiTypeName);
  return e;
}

}  // namespace stratolink::oxla25::types

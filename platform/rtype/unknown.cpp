#include "platform/rtype/unknown.h"

#include <cstddef>

#include "platform/gocompat/strconv.h"
#include "platform/rtype/value.h"

namespace platform::rtype {
namespace {

constexpr char kText[] = "UnknownValueTypeName";
constexpr TypeRec kTypes[] = {
    {0, 12, Kind::kStruct, 0, sizeof(UnknownValue), alignof(UnknownValue), 1, 0, kNoType, kNoType,
     0, 0, 0},
};
constexpr FieldRec kFields[] = {{12, 0, 8, 0, MakeId(kSlotBuiltin, 8), 0, 0}};
constexpr Package kPackage{"rtype", kText, kTypes, 1, kFields, nullptr, 0};

static_assert(sizeof(UnknownValue) == sizeof(std::string) && offsetof(UnknownValue, TypeName) == 0);

}  // namespace

Type UnknownValue::rtype_() { return Type(&kPackage, 0); }

std::string UnknownValue::Described() const {
  if (TypeName.empty()) return "no type name";
  // The name is a peer's: quoted, so that none of its characters reaches a message raw, and cut
  // short where it is long.
  return gocompat::Quote(TypeName, gocompat::kShownTextBytes);
}

const UnknownValue* HeldUnknown(const AnyData& a) {
  if (!a.type.valid() || !UnknownValue::Is(a.type)) return nullptr;
  return static_cast<const UnknownValue*>(a.p);
}

std::string HeldTypeText(const AnyData& a) {
  if (!a.type.valid()) return "<nil>";
  if (const UnknownValue* u = HeldUnknown(a)) return u->Described() + " (unknown)";
  return a.type.String();
}

}  // namespace platform::rtype

#include "platform/rtype/names.h"
#include "stratolink/oxla25/mo/mo.h"

namespace stratolink::oxla25::mo {

namespace rt = ::platform::rtype;

rt::Type KindByName(std::string_view name) {
  rt::Type t;
  if (!rt::FindName(kKindNames, name, &t)) return rt::Type();
  return t;
}

rt::Type KindAt(std::size_t i) {
  rt::Type t;
  rt::NameAt(kKindNames, i, &t);
  return t;
}

const ManagedEntity* ManagedEntityPart(rt::Type t, const void* p) {
  const rt::Type entity = rt::TypeOf<ManagedEntity>();
  if (t == entity || !t.Contains(entity)) return nullptr;
  // Bases are first members: the part begins where the record does.
  return static_cast<const ManagedEntity*>(p);
}

}  // namespace stratolink::oxla25::mo

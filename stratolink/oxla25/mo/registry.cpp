/*
 * Looks up managed-object kinds in the constant name table and, on top of that lookup, decides
 * whether a reference may stand where a given kind is expected. The reference checks go through
 * IsKind and word their errors with Shown, while ManagedEntityPart asks the same containment
 * question of a record already in memory.
 */
#include <string>

#include "platform/gocompat/strconv.h"
#include "platform/rtype/names.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/reference.h"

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

std::string Shown(const types::ManagedObjectReference& ref) {
  if (!ref.Value.empty()) return ServerText(types::String(ref));
  if (ref.Type.empty()) return "an empty reference";
  return "an empty reference of type " + ServerText(ref.Type);
}

// The relation runs one way: "VirtualMachine" passes as "ManagedEntity", but not the reverse.
// Equal names pass before any lookup, even unregistered ones.
bool IsKind(std::string_view type, std::string_view kind) {
  if (type == kind) return true;
  const rt::Type t = KindByName(type);
  const rt::Type k = KindByName(kind);
  return t.valid() && k.valid() && t.Contains(k);
}

::platform::errors::Status OfKind(const types::ManagedObjectReference& ref, std::string_view kind,
                                  std::string_view where) {
  namespace errors = ::platform::errors;
  // A matching type is not enough: a reference without a value fails too.
  if (!ref.Value.empty() && IsKind(ref.Type, kind)) return {};
  return errors::Fail(errors::Errorf("{} names {}, not a {}", where, Shown(ref), kind));
}

::platform::errors::Status OfKind(const rt::List<types::ManagedObjectReference>& refs,
                                  std::string_view kind, std::string_view where) {
  // Stops at the first mismatch; an empty list passes.
  for (const auto& ref : refs)
    if (auto st = OfKind(ref, kind, where); !st) return st;
  return {};
}

const ManagedEntity* ManagedEntityPart(rt::Type t, const void* p) {
  const rt::Type entity = rt::TypeOf<ManagedEntity>();
  if (t == entity || !t.Contains(entity)) return nullptr;
  // Bases are first members: the part begins where the record does.
  return static_cast<const ManagedEntity*>(p);
}

}  // namespace stratolink::oxla25::mo

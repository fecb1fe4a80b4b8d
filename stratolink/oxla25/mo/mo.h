#pragma once
// The managed-object kinds of the platform API: one plain record per managed-object type of the
// server (kinds.yaml, generated into kinds.gen.h), holding the object's reference `Self` and its
// properties as the server returned them, with the registry of kinds by exact type name.

#include <concepts>
#include <string_view>

#include "platform/rtype/type.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/mo/kinds.gen.h"

namespace stratolink::oxla25::mo {

/// The kind registered under exactly this name ("VirtualMachine"); an invalid type for any other
/// name ("virtualmachine", a data type's name). The table is constant.
::platform::rtype::Type KindByName(std::string_view name);
/// The i-th kind in the byte order of the names (i below kKindCount).
::platform::rtype::Type KindAt(std::size_t i);

/// The kinds built on ManagedEntity (ManagedEntity itself is not one): each gives a copy of its
/// ManagedEntity part.
template <class T>
concept IsManagedEntity = requires(const T& t) {
  { t.GetManagedEntity() } -> std::same_as<ManagedEntity>;
};

/// The same for a kind known only at run time: the ManagedEntity part of the record at p of kind
/// t, or null when t is not built on ManagedEntity (or is ManagedEntity itself).
const ManagedEntity* ManagedEntityPart(::platform::rtype::Type t, const void* p);

}  // namespace stratolink::oxla25::mo

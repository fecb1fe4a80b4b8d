#pragma once
// What kind of managed object a reference from a server names, checked where the reference
// enters: a property, a method's result, the service content. A small header of its own, so that
// callers need not include the records of every kind.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/gocompat/strconv.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::oxla25::mo {

/// Whether an object of the managed-object type is one of kind: the same name, or a registered
/// kind built on it (a ClusterComputeResource is a ComputeResource, a VirtualApp a ResourcePool).
bool IsKind(std::string_view type, std::string_view kind);

/// Whether a reference names no object: it has no type or no value. No call goes out on one, nor
/// a retrieval or filter that starts from one.
inline bool IsEmpty(const types::ManagedObjectReference& ref) {
  return ref.Type.empty() || ref.Value.empty();
}

/// A server's text (a type, a name, a path, a state) as an error shows it, bounded to
/// kShownTextBytes: the one helper of the platform layer, which the codecs that read replies
/// share with the wrappers built on them. Every error that carries what a server sent shows it
/// through this (or, for a reference, Shown).
using ::platform::gocompat::kShownTextBytes;
using ::platform::gocompat::ServerText;

/// A reference as an error shows it: "Type:Value" (ServerText), "an empty reference of type
/// Type" without a value, "an empty reference" without either.
std::string Shown(const types::ManagedObjectReference& ref);

/// The one check of a reference a server handed back in a slot that takes objects of kind (a
/// property, a method's result): it must be of that kind (IsKind) and name an object (a value
/// that is not empty). The error says where the reference came from and what it held: "<where>
/// names Datastore:datastore-3, not a HostSystem", "<where> names an empty reference of type
/// HostSystem, not a HostSystem".
::platform::errors::Status OfKind(const types::ManagedObjectReference& ref, std::string_view kind,
                                  std::string_view where);
/// The same of every reference of a list.
::platform::errors::Status OfKind(const ::platform::rtype::List<types::ManagedObjectReference>& refs,
                                  std::string_view kind, std::string_view where);

}  // namespace stratolink::oxla25::mo

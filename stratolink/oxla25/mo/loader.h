#pragma once
// Loading retrieved properties into managed-object records: the record kind is found by the
// object's type name, an empty record made, its Self set, and every property value stored at the
// field its name designates, also inside nested records and lists.
//
// What a server sends can only make these operations fail with an error; the process ends
// ("panic: ...") only for a caller's misuse: a destination that is not a pointer ("need pointer")
// or is null ("cannot set dst"), or of a shape that takes no records ("unexpected type").

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/texthash.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdate.gen.h"

namespace stratolink::oxla25::mo {

namespace errors = ::platform::errors;

/// A property name split at its key: config.hardware.device[4000].backing has the path
/// config.hardware.device, the key 4000 and the item backing.
struct Field {
  std::string Path;
  /// None, a 32-bit integer, or a text (a key in double quotes, without them).
  std::variant<std::monostate, std::int32_t, std::string> Key;
  std::string Item;

  /// Fills the parts from name; false when it is not well formed ("[" without "]", a key that is
  /// neither quoted nor a 32-bit integer, text after "]" that is not "." and an item). The parts
  /// filled before the fault stay.
  bool FromString(std::string_view name);
};

/// Positions of fields: the first in the record, each further one in the record the one before
/// holds. Paths through embedded bases include the base's position.
using IndexPath = std::vector<std::uint32_t>;

/// Where the properties of a record kind are stored: every dotted property path reachable
/// without passing a list or a reference, and the list fields themselves.
struct TypeInfo {
  ::platform::rtype::Type typ;
  IndexPath self;
  std::unordered_map<std::string, IndexPath, ::platform::rtype::TextHash, std::equal_to<>> props;
};

/// The path table of a record kind, built afresh; raises "need struct" for any other type.
TypeInfo NewTypeInfo(::platform::rtype::Type kind);
/// The path table of a registered kind, built once per name and kept for the process; "unknown
/// type: <name>" for a name the registry does not hold (ServerText).
errors::Result<std::shared_ptr<const TypeInfo>> TypeInfoForType(std::string_view name);

/// The error of a property the server could not read: the fault it gave (matched as that fault),
/// or, when it gave none, "property \"<path>\" could not be read (no fault given)".
errors::Error MissingPropertyError(const types::MissingProperty& m);

/// A retrieved object holds each property once: "<obj>: the reply holds <name> <n> times" for a
/// property name that comes again (which of two values would count is for no reader to guess).
errors::Status CheckProperties(const types::ObjectContent& o);
/// The objects of one reply: each object once ("<obj>: the reply holds the object <n> times"),
/// each with its properties once (CheckProperties).
errors::Status CheckObjects(const ::platform::rtype::List<types::ObjectContent>& objects);
/// An object's update in a wait gives each property one value at most: "<obj>: the update gives
/// <name> <n> values" (two values of one property in one change set, "error" then "success",
/// say, would leave the reader to pick one). The changes mean what they say taken in their order:
/// a change that takes a value away ("remove", "indirectRemove") ends what came before it, so
/// that a value, a removal and a value again is one value. A name lies under another when that
/// one is followed in it by "." or "[" (summary.runtime.powerState under summary.runtime,
/// config.hardware.device[4000] under config.hardware.device; summary.runtimeX under no
/// summary.runtime): a value of a name is one of every name under it, in either order, and a
/// removal takes those away too. So powerState Off and then summary.runtime (or the other way
/// round) gives summary.runtime.powerState 2 values, unless a removal of either comes between.
/// <n> counts the values of the name named from its first ambiguous one to its next removal.
errors::Status CheckChanges(const types::ObjectUpdate& u);
/// The changes of one object in one filter update: those of its updates (an object that leaves
/// and enters again comes twice) in their order.
struct ObjectChanges {
  const types::ManagedObjectReference* obj;
  std::vector<const types::PropertyChange*> changes;
};
/// The updates' changes by object, the objects in the order they first come.
std::vector<ObjectChanges> ChangesByObject(
    const ::platform::rtype::List<types::ObjectUpdate>& updates);
/// The object updates of one filter's update in a wait: the changes of each object
/// (ChangesByObject), read as one change set, give each property one value at most (as
/// CheckChanges says).
errors::Status CheckUpdates(const ::platform::rtype::List<types::ObjectUpdate>& updates);
/// What the changes of one object come to, taken in their order: the changes that no later change
/// of the same name, or of a name it lies under (as CheckChanges says), undoes, in their order. A
/// value a later removal takes away is gone, and one given after a removal stands. A change of a
/// name under a value given before it goes into that value, so that a reader of the value reads
/// what the object holds after both: info, then a removal of info.state and info.state error, is
/// info with the state error; summary.runtime, then a removal of summary.runtime.powerState, is
/// summary.runtime without a power state. A keyed element (config.hardware.device[4000]) is found
/// by its key field: a value replaces it or is added, a removal takes it out, an item is stored in
/// it. A change the value has no place for (a path its kind lacks, an item of an element no key
/// names, a value of another type) stays beside it, in its order.
::platform::rtype::List<types::PropertyChange> Settled(const ObjectChanges& o);

/// The record of one retrieved object, after its missing properties are checked: the fault of
/// the first one that is not to be ignored is returned as the error (nothing is loaded), and so
/// is that of CheckProperties. The record is held by value; with exactly one flag, true, by
/// reference (a pointer to it).
errors::Result<::platform::rtype::Any> ObjectContentToType(const types::ObjectContent& o,
                                                           std::initializer_list<bool> flags = {});

/// Loads objects into the destination: dst_type is a pointer type and dst the storage of a value
/// of it (a PtrData holding the address of a list or of one record). A list takes every object in
/// order: a list of any values the records as they are, a list of kind E the record, or its base
/// part of kind E; a load that fails leaves the list as it was (objects that CheckObjects refuses
/// load none). One record takes the only object (no object
/// leaves it unchanged; more than one is the error "more than 1 result").
errors::Status LoadObjectContent(const ::platform::rtype::List<types::ObjectContent>& objects,
                                 ::platform::rtype::Type dst_type, void* dst);

template <class T>
errors::Status LoadObjectContent(const ::platform::rtype::List<types::ObjectContent>& objects,
                                 T* dst) {
  ::platform::rtype::PtrData p{dst};
  return LoadObjectContent(objects, ::platform::rtype::PointerTo(::platform::rtype::TypeOf<T>()),
                           &p);
}

}  // namespace stratolink::oxla25::mo

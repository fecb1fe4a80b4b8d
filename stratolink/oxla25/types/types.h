#pragma once
// Data types of the platform API: the generated records (types.yaml), the type registry, the
// primitive-type tables and the small helpers of the package.

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/types.gen.h"

namespace stratolink::oxla25::types {

using Type = ::platform::rtype::Type;

/// The registry's lookup: the type registered under a name, and whether there is one.
using Func = std::pair<Type, bool> (*)(std::string_view name);

/// Enters t under name, replacing an earlier entry (also a generated one). Meant for the start-up
/// of other packages; lookups made through an earlier `TypeFunc` see the entry.
void Add(std::string_view name, Type t);

/// The lookup: the name as given, else once without a leading "oxla25:". Allocates nothing.
Func TypeFunc();

/// The first API version that has the name ("8.0.3.0"); found says whether one is recorded.
std::string_view TypeMinVersion(std::string_view name, bool* found = nullptr);
/// The first API version that has one value of an enumeration.
std::string_view EnumValueMinVersion(std::string_view enumeration, std::string_view value, bool* found = nullptr);

/// The schema names of the ten primitive types, both ways: "boolean", "byte", "short", "int",
/// "long", "float", "double", "string", "binary", "dateTime". Invalid type or empty name when
/// the argument is not one of them.
Type PrimitiveTypeByName(std::string_view name);
std::string_view PrimitiveNameByType(Type t);
/// The type name written for a value: the primitive's schema name, else the declared name, else
/// the type's text.
std::string QuorbiTypeName(Type t);

/// The X part of a record of X's family (`Get<MethodFault>(fault)`), as the Get<X> operations.
using ::platform::rtype::Get;

/// A copy of the reference itself.
ManagedObjectReference Reference(const ManagedObjectReference& ref);
/// "Type:Value"; the server identity is not part of it.
std::string String(const ManagedObjectReference& ref);
/// Parses "Type:Value" (everything after the first colon is the value); false and unchanged
/// without a colon. The server identity is kept.
bool FromString(ManagedObjectReference& ref, std::string_view text);
/// "Type-" and the value escaped as a URL query component.
std::string Encode(const ManagedObjectReference& ref);

/// A new present optional truth value.
::platform::rtype::Opt<bool> NewBool(bool value);

/// The values of an enumeration as plain texts, in order (an empty list for an empty list).
template <class E>
::platform::rtype::List<std::string> EnumValuesAsStrings(const ::platform::rtype::List<E>& values) {
  return ::platform::rtype::EnumStrings(values);
}

/// A localized method fault gives itself; other holders of one (a task's error) add their own.
LocalizedMethodFault* GetLocalizedMethodFault(LocalizedMethodFault& fault);
template <class T>
concept HasLocalizedMethodFault = requires(T& t) {
  { GetLocalizedMethodFault(t) } -> std::same_as<LocalizedMethodFault*>;
};

/// Enters the XML coding operations of the package's self-coding types (`ByteSlice`) in the XML
/// codec's table; every unit that includes this header runs it once at start-up.
bool RegisterXMLCoding();
inline const bool kXMLCodingRegistered = RegisterXMLCoding();

}  // namespace stratolink::oxla25::types

/// References as hash keys: all three texts count.
template <>
struct std::hash<stratolink::oxla25::types::ManagedObjectReference> {
  std::size_t operator()(const stratolink::oxla25::types::ManagedObjectReference& r) const;
};

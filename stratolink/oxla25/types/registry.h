#pragma once
// The package's type registry: the types registered under the API's names, their minimum API
// versions, and the schema names of the primitive types. Names no record.

#include <string>
#include <string_view>
#include <utility>

#include "platform/rtype/names.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::types {

using Type = ::platform::rtype::Type;

/// The registered names of the package, sorted (generated).
extern const ::platform::rtype::NameTables kNameTables;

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

}  // namespace stratolink::oxla25::types

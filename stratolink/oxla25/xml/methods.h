#pragma once
// The codec's own records as run-time types, and the operations through which a type writes and
// reads itself. A type's table says which operations it has (platform::rtype::Method); the
// package that defines the type enters the functions here during start-up.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/type.h"
#include "stratolink/oxla25/xml/token.h"

namespace stratolink::oxla25::xml {

class Encoder;
class Decoder;

/// The run-time types of Name and Attr.
platform::rtype::Type NameType();
platform::rtype::Type AttrType();

/// Self-coding operations of one type; each takes the address of a value of that type. Any of
/// them may be absent.
struct Methods {
  errors::Status (*MarshalXML)(const void* value, Encoder& e, const StartElement& start) = nullptr;
  errors::Status (*UnmarshalXML)(void* value, Decoder& d, const StartElement& start) = nullptr;
  /// An attribute with an empty local name is not written.
  errors::Result<Attr> (*MarshalXMLAttr)(const void* value, const Name& name) = nullptr;
  errors::Status (*UnmarshalXMLAttr)(void* value, const Attr& attr) = nullptr;
  errors::Result<std::string> (*MarshalText)(const void* value) = nullptr;
  errors::Status (*UnmarshalText)(void* value, std::string_view text) = nullptr;
};

/// Enters the operations of t, replacing earlier ones. Meant for start-up; safe at any time.
void RegisterMethods(platform::rtype::Type t, const Methods& m);
/// The operations entered for t, or null. Points in time have their RFC 3339 text form built in.
const Methods* FindMethods(platform::rtype::Type t);

/// The operations of t when op may be called on a value of t (addr: a value that can be addressed,
/// so operations declared only through the address count too). A type that declares no operation
/// at all gives its entered ones (op is then not checked). Raises for a declared operation that was
/// never entered.
const Methods* UsableMethods(platform::rtype::Type t, platform::rtype::Method op, bool addr, bool declaredOnly);

}  // namespace stratolink::oxla25::xml

#pragma once
// The description of one object of a host's storage cluster, as GetStovraObjExtAttrs returns it:
// a JSON object of object identifiers to descriptions, each under the host's own keys.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"

namespace stratolink::object {

struct StovraObjExtAttrs {
  /// The type table the JSON codec reads the record by ("object.StovraObjExtAttrs").
  static ::platform::rtype::Type rtype_();

  /// "Object type": the kind of storage object.
  std::string Type;
  /// "Object class".
  std::string Class;
  /// "Object size", as the host writes it.
  std::string Size;
  /// "Object path": the object's path in its datastore.
  std::string Path;
  /// "User friendly name".
  std::string Name;

  /// Path without as many leading bytes as dir has (they are not compared with dir); Path whole
  /// when it is shorter than dir; Name when that leaves nothing.
  std::string DatastorePath(std::string_view dir) const;

  friend bool operator==(const StovraObjExtAttrs&, const StovraObjExtAttrs&) = default;
};

/// Object identifiers to their descriptions; nil for the JSON text null.
using StovraObjExtAttrsMap = ::platform::rtype::Map<std::string, StovraObjExtAttrs>;

/// Reads the JSON text of a GetStovraObjExtAttrs reply with the library's JSON decoder: keys
/// match the record's in any letter case, other keys are ignored, a missing key leaves its member
/// empty; null gives a nil map. Text that is no JSON, or values of the wrong kind, give the
/// decoder's error; the values made are bounded by the decoder's budget for the text's size.
::platform::errors::Result<StovraObjExtAttrsMap> DecodeStovraObjExtAttrs(std::string_view text);

}  // namespace stratolink::object

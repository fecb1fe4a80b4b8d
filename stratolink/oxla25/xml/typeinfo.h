#pragma once
// Mapping tables from record types to XML: one descriptor per mapped field, derived from the
// fields' `xml` annotations and built once per type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::xml {

namespace errors = platform::errors;

enum FieldFlag : std::uint16_t {
  fElement = 1 << 0,
  fAttr = 1 << 1,
  fCDATA = 1 << 2,
  fCharData = 1 << 3,
  fInnerXML = 1 << 4,
  fComment = 1 << 5,
  fAny = 1 << 6,
  fOmitEmpty = 1 << 7,
  fTypeAttr = 1 << 8,
  fMode = fElement | fAttr | fCDATA | fCharData | fInnerXML | fComment | fAny,
};

/// The descriptor of one mapped field.
struct FieldInfo {
  std::string Name;   ///< local name of the element or attribute
  std::string Xmlns;  ///< namespace name, empty for none
  std::vector<int> idx;  ///< field positions from the outer record through embedded ones
  std::uint16_t flags = 0;
  std::vector<std::string> parents;  ///< enclosing element names, outermost first
  /// Where the field lies in a record of type owner when no pointer is on the way (set when the
  /// table is built): value() then needs no walk.
  platform::rtype::Type owner;
  platform::rtype::Type ftype;
  std::size_t offset = 0;
  bool direct = false;

  /// The field inside the record at rec (of record type typ), following pointers to embedded
  /// records between the steps: an absent one is allocated when create is set, else the walk
  /// ends with {nullptr, invalid type}.
  std::pair<void*, platform::rtype::Type> value(platform::rtype::Type typ, void* rec, bool create) const;
};

/// What writing needs to pass over an element field of the record itself that writes nothing
/// (an empty one left out when empty; an absent reference or value of any type, left out always)
/// without looking at its type: a compact copy of the field's place and kind.
struct OmitProbe {
  std::uint32_t offset = 0;
  platform::rtype::Kind kind = platform::rtype::Kind::kInvalid;  ///< invalid: no quick look
};

/// The mapping table of one record type.
struct TypeInfo {
  std::optional<FieldInfo> XmlName;
  std::unordered_map<std::string, FieldInfo> Fields;  ///< keyed by declared field name
  std::vector<std::string> FieldNames;                ///< keys of Fields in field order
  /// The descriptors of Fields in FieldNames order (pointers into Fields: a copy of the table must
  /// rebuild them), for walks that need no lookup by name.
  std::vector<const FieldInfo*> Ordered;
  std::vector<OmitProbe> Omit;  ///< one per entry of Ordered
};

/// Two fields of one record map to the same XML name at the same depth.
class TagPathError : public errors::ErrorImpl {
 public:
  std::string Message() const override;
  platform::rtype::Type Struct;
  std::string Field1, Tag1, Field2, Tag2;
};

/// The table of t, built on first use and cached for the process; annotation errors are returned
/// and nothing is cached then. Types other than records give an empty table.
errors::Result<std::shared_ptr<const TypeInfo>> GetTypeInfo(platform::rtype::Type t);

/// Parses the annotation of field number index of record typ.
errors::Result<FieldInfo> structFieldInfo(platform::rtype::Type typ, int index);

/// The descriptor of the XMLName field of t (seen through pointers) when it names an element.
std::optional<FieldInfo> lookupXMLName(platform::rtype::Type t);

}  // namespace stratolink::oxla25::xml

#pragma once
// Run-time descriptions of value types: kinds, names in Go's notation, struct fields in order with
// their raw tags and embedding, method sets, and composite types made while the program runs.
//
// Generated packages describe their types as constant tables (no pointers but one per package, so
// nothing runs and nothing is relocated at start-up); a `Type` is a small handle into such a table
// or into the process-wide table of types made at run time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::rtype {

enum class Kind : std::uint8_t {
  kInvalid,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kStruct,
  kPointer,
  kSlice,
  kArray,
  kMap,
  kInterface,
};

/// Go's name of a kind ("int32", "ptr", "interface").
std::string_view KindName(Kind k);
/// Whether values of the kind are numbers: the signed and unsigned integers and the floats.
constexpr bool IsNumber(Kind k) { return k >= Kind::kInt8 && k <= Kind::kFloat64; }

/// A type in a package table: the package slot in the top 8 bits, the index in the low 24.
using TypeId = std::uint32_t;
inline constexpr std::uint32_t kSlotBuiltin = 0;
inline constexpr std::uint32_t kSlotSelf = 1;
inline constexpr std::uint32_t kSlotImport = 2;  // imports[slot - kSlotImport]
inline constexpr TypeId kNoType = 0xFFFFFFFFu;
constexpr TypeId MakeId(std::uint32_t slot, std::uint32_t index) { return slot << 24 | index; }

/// Operations a type offers for coding itself. A type's table holds two sets: those on its
/// values and those reachable only through its address.
enum Method : std::uint16_t {
  kMarshalXML = 1,
  kUnmarshalXML = 2,
  kMarshalJSON = 4,
  kUnmarshalJSON = 8,
  kMarshalText = 16,
  kUnmarshalText = 32,
};

enum TypeFlag : std::uint8_t {
  kExtensible = 1,   ///< other records embed it: it answers Get<Name> (struct)
  kOpaque = 2,       ///< a struct whose fields are not described (time.Time)
  kEnumeration = 4,  ///< a text type whose values are a fixed list, none of them empty
};

/// One type of a package table. Texts are offsets into the package's text blob.
struct TypeRec {
  std::uint32_t name;  ///< 0 length for an unnamed composite
  std::uint16_t name_len;
  Kind kind;
  std::uint8_t flags;
  std::uint32_t size;
  std::uint16_t align;
  std::uint16_t nfields;
  std::uint32_t fields;  ///< index of the first field (struct)
  TypeId elem;           ///< pointer, slice, array, map value; interface Get<X>: the record X
  TypeId key;            ///< map key
  std::uint32_t len;     ///< array length
  std::uint16_t value_methods;
  std::uint16_t pointer_methods;
};

enum FieldFlag : std::uint8_t { kEmbedded = 1 };

struct FieldRec {
  std::uint32_t name;
  std::uint32_t tag;
  std::uint16_t name_len;
  std::uint16_t tag_len;
  TypeId type;
  std::uint32_t offset;
  std::uint32_t flags;
};

/// A package's table: the generator writes one per package, a constant with no initialiser.
struct Package {
  const char* path;  ///< Go package name, used in type texts ("types")
  const char* text;
  const TypeRec* types;
  std::uint32_t ntypes;
  const FieldRec* fields;
  const Package* const* imports;
  std::uint32_t nimports;
};

class Type;

/// One struct field.
struct Field {
  std::string_view name;
  std::string_view tag;  ///< the raw tag text: `xml:"name,omitempty" json:"name,omitempty"`
  std::size_t offset;
  bool embedded;
  const Package* pkg;
  TypeId type_id;
  Type type() const;
  /// The value of key in the tag (Go's StructTag.Lookup); found says whether the key is there.
  std::string_view Tag(std::string_view key, bool* found = nullptr) const;
};

struct DynRec;

/// A handle of a type; cheap to copy, compared by identity (named types) or structure.
class Type {
 public:
  constexpr Type() = default;
  constexpr Type(const Package* pkg, std::uint32_t index) : pkg_(pkg), index_(index) {}

  bool valid() const { return pkg_ != nullptr; }
  Kind kind() const { return valid() ? rec().kind : Kind::kInvalid; }
  /// The declared name ("AboutInfo", "string"); empty for unnamed composites.
  std::string_view Name() const;
  /// The package's name ("types"); empty for built-in and unnamed types.
  std::string_view PkgPath() const;
  /// Go's text of the type: "*types.X", "[]string", "[3]int32", "map[string]interface {}".
  std::string String() const;
  std::size_t Size() const;
  std::size_t Align() const;
  Type Elem() const;
  Type Key() const;
  std::size_t Len() const;
  std::size_t NumField() const;
  Field FieldAt(std::size_t i) const;
  /// The field of that name, looked up among the own fields only.
  bool FieldByName(std::string_view name, Field* out) const;
  std::uint8_t Flags() const;
  /// Whether the method is in the type's method set (a pointer's set holds its element's
  /// value and address methods).
  bool HasMethod(Method m) const;
  /// The embedded first field's type of a struct, or an invalid type.
  Type Base() const;
  /// Go's comparability: structs and arrays of comparable members; never slices or maps.
  bool Comparable() const;

  /// For an interface Base<X>: the record X (invalid for the empty interface).
  Type InterfaceRecord() const;
  /// Whether a value of this type may be stored in a slot of the interface type iface: every
  /// type into the empty interface; into Base<X> only a pointer to X or to a record holding X
  /// through its chain of embedded first fields.
  bool AssignableTo(Type iface) const;
  /// Whether the struct holds X through its chain of embedded first fields (X itself included).
  bool Contains(Type x) const;

  const TypeRec& rec() const { return pkg_->types ? pkg_->types[index_] : DynamicRec(); }
  const Package* package() const { return pkg_; }
  std::uint32_t index() const { return index_; }

  friend bool operator==(Type a, Type b) {
    return (a.pkg_ == b.pkg_ && a.index_ == b.index_) || SameStructure(a, b);
  }
  std::size_t Hash() const;

 private:
  Type Resolve(TypeId id) const;
  /// The record of a type made at run time (its package has no table).
  const TypeRec& DynamicRec() const;
  /// Equality of two distinct handles: unnamed composites of equal structure.
  static bool SameStructure(Type a, Type b);
  const Package* pkg_ = nullptr;
  std::uint32_t index_ = 0;
};

/// The built-in types.
Type Bool();
Type Int8();
Type Int16();
Type Int32();
Type Int64();
Type Uint8();
Type Uint16();
Type Uint32();
Type Uint64();
Type Float32();
Type Float64();
Type String();
Type TimeType();        ///< "time.Time": a point in time
Type EmptyInterface();  ///< "interface {}"
Type Bytes();           ///< "[]uint8"

/// Resolves an id of a package table (generated code uses it through the typed faces).
Type Resolve(const Package* pkg, TypeId id);

/// Composite types made at run time; asking twice gives the same handle, and a composite equals
/// the one a package table holds for the same structure.
Type SliceOf(Type elem);
Type ArrayOf(std::size_t n, Type elem);
Type MapOf(Type key, Type value);
Type PointerTo(Type elem);

}  // namespace platform::rtype

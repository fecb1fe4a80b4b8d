/*
 * Answers questions about types through small handles, each a package pointer and an index. A
 * handle leads to a constant record in the built-in or a generated table, or, for composites made
 * at run time, to a chunked store filled under a mutex. Table records name other types by id,
 * resolved against the package that holds them, while run-time records keep full handles.
 * Equality, hashing and interning depend on each other: interning looks composites up by the
 * structural equality and hash of their parts, so those two must change together.
 */
#include "platform/rtype/type.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/rtype/raise.h"
#include "platform/rtype/value.h"

namespace platform::rtype {

namespace {

// The built-in table. Indices are fixed: generated tables name them with slot kSlotBuiltin.
// The unsigned integers wider than a byte came later: they follow the first twelve.
constexpr char kBuiltinText[] = "boolint8int16int32int64uint8float32float64stringTimeuint16uint32uint64";
// Each position is the index of a row in kBuiltinTypes, so the two lists must keep the same order.
enum : std::uint32_t {
  kBool, kInt8, kInt16, kInt32, kInt64, kUint8, kFloat32, kFloat64, kString, kTime, kIface, kBytes,
  kUint16, kUint32, kUint64,
};

// The name is an offset and length into kBuiltinText: (4, 4) reads "int8". Alignment is taken to
// equal the size.
constexpr TypeRec Scalar(std::uint32_t name, std::uint16_t len, Kind k, std::size_t size) {
  return TypeRec{name, len, k, 0, static_cast<std::uint32_t>(size), static_cast<std::uint16_t>(size), 0, 0,
                 kNoType, kNoType, 0, 0, 0};
}

// The interface and byte slice rows have a name length of 0, which makes them unnamed: String()
// composes their text, and they compare by structure. That is how Bytes() equals SliceOf(Uint8())
// although the handles differ.
constexpr TypeRec kBuiltinTypes[] = {
    Scalar(0, 4, Kind::kBool, 1),
    Scalar(4, 4, Kind::kInt8, 1),
    Scalar(8, 5, Kind::kInt16, 2),
    Scalar(13, 5, Kind::kInt32, 4),
    Scalar(18, 5, Kind::kInt64, 8),
    Scalar(23, 5, Kind::kUint8, 1),
    Scalar(28, 7, Kind::kFloat32, 4),
    Scalar(35, 7, Kind::kFloat64, 8),
    TypeRec{42, 6, Kind::kString, 0, sizeof(std::string), alignof(std::string), 0, 0, kNoType, kNoType, 0, 0, 0},
    TypeRec{48, 4, Kind::kStruct, kOpaque, sizeof(Time), alignof(Time), 0, 0, kNoType, kNoType, 0, 0,
            0},
    TypeRec{0, 0, Kind::kInterface, 0, sizeof(AnyData), alignof(AnyData), 0, 0, kNoType, kNoType, 0, 0, 0},
    TypeRec{0, 0, Kind::kSlice, 0, sizeof(SliceData), alignof(SliceData), 0, 0, MakeId(kSlotBuiltin, kUint8),
            kNoType, 0, 0, 0},
    Scalar(52, 6, Kind::kUint16, 2),
    Scalar(58, 6, Kind::kUint32, 4),
    Scalar(64, 6, Kind::kUint64, 8),
};

constexpr Package kBuiltins{"", kBuiltinText, kBuiltinTypes, std::size(kBuiltinTypes), nullptr, nullptr, 0};

// Composite types made at run time live in fixed chunks, so a handle's record never moves and
// reading one needs no lock.
struct DynRec {
  TypeRec rec;
  Type elem;
  Type key;
};
// The null type table is what sends Type::rec() to DynamicRec(), and the address of this object is
// how Elem() and Key() recognise a run-time type.
constexpr Package kDynamic{"", "", nullptr, 0, nullptr, nullptr, 0};
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kChunks = 1024;
std::array<std::atomic<DynRec*>, kChunks> dyn_chunks{};

// Index 2500 is slot 452 of chunk 2. The acquire load pairs with the release store in Intern, so a
// reader that sees the chunk pointer also sees the constructed chunk behind it.
const DynRec& Dyn(std::uint32_t index) {
  return dyn_chunks[index / kChunk].load(std::memory_order_acquire)[index % kChunk];
}

// Holds what tells one composite from another. The parts compare with Type's own equality, so an
// element from a package table and its run-time twin lead to the same entry; len separates
// [3]int32 from [4]int32 and is 0 for the other kinds.
struct DynKey {
  Kind kind;
  Type elem;
  Type key;
  std::size_t len;
  friend bool operator==(const DynKey& a, const DynKey& b) {
    return a.kind == b.kind && a.elem == b.elem && a.key == b.key && a.len == b.len;
  }
};
struct DynKeyHash {
  std::size_t operator()(const DynKey& k) const {
    std::size_t h = static_cast<std::size_t>(k.kind) * 0x9E3779B97F4A7C15ull;
    h ^= k.elem.Hash() + 0x9E3779B9 + (h << 6) + (h >> 2);
    if (k.key.valid()) h ^= k.key.Hash() + 0x9E3779B9 + (h << 6) + (h >> 2);
    return h ^ k.len;
  }
};

// The mutex guards both the index and the count; handles already given out read their records
// without it.
struct DynTable {
  std::mutex mu;
  std::unordered_map<DynKey, std::uint32_t, DynKeyHash> index;
  std::uint32_t count = 0;
};
DynTable& Table() {
  static DynTable t;
  return t;
}

// Returns the handle already made for this structure or adds a record for it. The search and the
// insertion happen under one lock, so two threads asking for the same composite get the same
// index.
Type Intern(Kind kind, Type elem, Type key, std::size_t len) {
  if (!elem.valid() || (kind == Kind::kMap && !key.valid())) Raise("reflect: composite of an invalid type");
  auto& t = Table();
  std::lock_guard lock(t.mu);
  DynKey k{kind, elem, key, len};
  if (auto it = t.index.find(k); it != t.index.end()) return Type(&kDynamic, it->second);
  std::uint32_t i = t.count;
  // Indices run up to 1024 * 1024 - 1; the next new type ends the program instead of running past
  // the chunk array.
  if (i / kChunk >= kChunks) Raise("reflect: too many types made at run time");
  DynRec* chunk = dyn_chunks[i / kChunk].load(std::memory_order_relaxed);
  if (!chunk) {
    // Chunks are not freed or moved, since handles may refer to their records for the rest of the
    // process.
    chunk = new DynRec[kChunk];
    dyn_chunks[i / kChunk].store(chunk, std::memory_order_release);
  }
  TypeRec r{};
  r.kind = kind;
  // A TypeId only has meaning relative to one package's imports, and the parts here may come from
  // different packages, so the real handles go into DynRec and the ids stay empty.
  r.elem = kNoType;
  r.key = kNoType;
  switch (kind) {
    case Kind::kSlice:
      r.size = sizeof(SliceData);
      r.align = alignof(SliceData);
      break;
    case Kind::kPointer:
      r.size = sizeof(PtrData);
      r.align = alignof(PtrData);
      break;
    case Kind::kMap:
      r.size = sizeof(MapData);
      r.align = alignof(MapData);
      break;
    case Kind::kArray:
      // Dividing avoids an overflowing product, and the test of len avoids dividing by zero. With
      // 8-byte elements, 2^28 of them make exactly 2^31 bytes and pass; one more lowers the
      // quotient to 7 and is refused.
      if (len && elem.Size() > (std::size_t{1} << 31) / len) Raise("reflect: array type too large");
      r.size = static_cast<std::uint32_t>(elem.Size() * len);
      r.align = static_cast<std::uint16_t>(elem.Align());
      r.len = static_cast<std::uint32_t>(len);
      break;
    default:
      Raise("reflect: unsupported composite kind");
  }
  chunk[i % kChunk] = DynRec{r, elem, key};
  t.index.emplace(k, i);
  // The record is complete before the count publishes it to readers of the index.
  t.count = i + 1;
  return Type(&kDynamic, i);
}

bool Named(Type t) { return t.rec().name_len != 0; }

}  // namespace

std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[] = {"invalid", "bool",   "int8",   "int16",  "int32", "int64",
                                                "uint8",   "uint16", "uint32", "uint64", "float32", "float64",
                                                "string",  "struct", "ptr",    "slice",  "array", "map",
                                                "interface"};
  // This checks only the number of names; their order must be kept in step with Kind by hand.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::kInterface) + 1);
  auto i = static_cast<std::size_t>(k);
  return i < std::size(kNames) ? kNames[i] : "invalid";
}

Type Resolve(const Package* pkg, TypeId id) {
  // Must come first: kNoType would otherwise split into slot 255 and be looked up among the
  // imports.
  if (id == kNoType) return Type();
  std::uint32_t slot = id >> 24, index = id & 0xFFFFFF;
  if (slot == kSlotBuiltin) return Type(&kBuiltins, index);
  if (slot == kSlotSelf) return Type(pkg, index);
  // Imports start at slot 2, so id 0x02000005 is type 5 of imports[0].
  return Type(pkg->imports[slot - kSlotImport], index);
}

Type Type::Resolve(TypeId id) const { return rtype::Resolve(pkg_, id); }

const TypeRec& Type::DynamicRec() const { return Dyn(index_).rec; }

std::string_view Type::Name() const {
  if (!valid()) return {};
  const auto& r = rec();
  return std::string_view(pkg_->text + r.name, r.name_len);
}

std::string_view Type::PkgPath() const {
  if (!valid() || rec().name_len == 0) return {};
  // The built-in package has an empty path, so the time type gets its package name here and prints
  // as "time.Time".
  if (pkg_ == &kBuiltins) return index_ == kTime ? "time" : "";
  return pkg_->path;
}

// A named type prints its name and stops; an unnamed one adds its own notation and recurses into
// its parts, so a map from string to a slice of int32 gives "map[string][]int32".
std::string Type::String() const {
  if (!valid()) return "<nil>";
  if (rec().name_len) {
    auto pkg = PkgPath();
    return pkg.empty() ? std::string(Name()) : std::string(pkg) + "." + std::string(Name());
  }
  switch (kind()) {
    case Kind::kPointer:
      return "*" + Elem().String();
    case Kind::kSlice:
      return "[]" + Elem().String();
    case Kind::kArray:
      return "[" + std::to_string(Len()) + "]" + Elem().String();
    case Kind::kMap:
      return "map[" + Key().String() + "]" + Elem().String();
    case Kind::kInterface:
      return "interface {}";
    case Kind::kStruct:
      return "struct {}";
    default:
      return std::string(KindName(kind()));
  }
}

std::size_t Type::Size() const { return valid() ? rec().size : 0; }
std::size_t Type::Align() const { return valid() ? rec().align : 1; }

Type Type::Elem() const {
  if (!valid()) return Type();
  // Run-time types keep their element as a handle beside the record; the id in the record is
  // kNoType and would resolve to an invalid type.
  if (pkg_ == &kDynamic) return Dyn(index_).elem;
  return Resolve(rec().elem);
}

Type Type::Key() const {
  if (!valid()) return Type();
  if (pkg_ == &kDynamic) return Dyn(index_).key;
  return Resolve(rec().key);
}

std::size_t Type::Len() const { return valid() ? rec().len : 0; }

std::size_t Type::NumField() const { return kind() == Kind::kStruct ? rec().nfields : 0; }

Field Type::FieldAt(std::size_t i) const {
  // The check also covers non-structs and invalid handles, for which NumField() is 0, so the field
  // table is read only for a struct that has fields.
  if (i >= NumField()) Raise("reflect: Field index out of bounds");
  const FieldRec& f = pkg_->fields[rec().fields + i];
  return Field{std::string_view(pkg_->text + f.name, f.name_len), std::string_view(pkg_->text + f.tag, f.tag_len),
               f.offset, (f.flags & kEmbedded) != 0, pkg_, f.type};
}

bool Type::FieldByName(std::string_view name, Field* out) const {
  for (std::size_t i = 0, n = NumField(); i < n; ++i) {
    Field f = FieldAt(i);
    if (f.name == name) {
      if (out) *out = f;
      return true;
    }
  }
  return false;
}

std::uint8_t Type::Flags() const { return valid() ? rec().flags : 0; }

// A plain value offers only its value methods, while a pointer offers both sets of its element.
// This reaches through one pointer only: a pointer to a pointer or to an interface has no methods.
bool Type::HasMethod(Method m) const {
  switch (kind()) {
    case Kind::kInvalid:
    case Kind::kInterface:
      return false;
    case Kind::kPointer: {
      Type e = Elem();
      if (e.kind() == Kind::kPointer || e.kind() == Kind::kInterface) return false;
      return ((e.rec().value_methods | e.rec().pointer_methods) & m) != 0;
    }
    default:
      return (rec().value_methods & m) != 0;
  }
}

Type Type::Base() const {
  if (NumField() == 0) return Type();
  Field f = FieldAt(0);
  // Only the first field can be a base; a record embedded further down is not followed by
  // Contains() or AssignableTo().
  return f.embedded ? f.type() : Type();
}

// Walks from the struct itself through successive bases until one matches or Base() gives an
// invalid type. If A embeds B first and B embeds C first, A contains A, B and C.
bool Type::Contains(Type x) const {
  for (Type t = *this; t.valid(); t = t.Base())
    if (t == x) return true;
  return false;
}

// Arrays and structs are as comparable as their parts, found by recursion. Pointers and interfaces
// fall to the default and count as comparable whatever they refer to, and an opaque struct passes
// because it lists no fields.
bool Type::Comparable() const {
  switch (kind()) {
    case Kind::kInvalid:
    case Kind::kSlice:
    case Kind::kMap:
      return false;
    case Kind::kArray:
      return Elem().Comparable();
    case Kind::kStruct:
      for (std::size_t i = 0, n = NumField(); i < n; ++i)
        if (!FieldAt(i).type().Comparable()) return false;
      return true;
    default:
      return true;
  }
}

Type Type::InterfaceRecord() const { return kind() == Kind::kInterface ? Elem() : Type(); }

// The tests run from general to narrow: the same type fits, then any valid type fits an interface
// without a record. For a record X the value must be a pointer to a struct that contains X, and X
// must be flagged extensible, so a struct held by value is refused.
bool Type::AssignableTo(Type iface) const {
  if (!valid()) return false;
  if (*this == iface) return true;
  if (iface.kind() != Kind::kInterface) return false;
  Type x = iface.InterfaceRecord();
  if (!x.valid()) return true;
  if (kind() != Kind::kPointer || !(x.Flags() & kExtensible)) return false;
  Type r = Elem();
  return r.kind() == Kind::kStruct && r.Contains(x);
}

// Reached from operator== once the handles are known to differ, so a named type on either side
// already means unequal. Comparing the parts calls operator== again and descends until named types
// or identical handles decide; absent parts are equal invalid handles.
bool Type::SameStructure(Type a, Type b) {
  if (!a.valid() || !b.valid()) return false;
  // Named types are one declaration each; unnamed composites are equal by structure.
  if (Named(a) || Named(b)) return false;
  const TypeRec &ra = a.rec(), &rb = b.rec();
  if (ra.kind != rb.kind || ra.len != rb.len) return false;
  return a.Elem() == b.Elem() && a.Key() == b.Key();
}

// Equal types must hash alike, so an unnamed composite is hashed from the properties SameStructure
// compares, not from its package or index. Named types are equal only by identity and can use
// both.
std::size_t Type::Hash() const {
  if (!valid()) return 0;
  if (Named(*this))
    return std::hash<const void*>()(pkg_) * 31 + index_;
  std::size_t h = static_cast<std::size_t>(kind()) * 0x100000001B3ull ^ Len();
  h = h * 1099511628211ull ^ Elem().Hash();
  return h * 1099511628211ull ^ Key().Hash();
}

Type Field::type() const { return rtype::Resolve(pkg, type_id); }

// Reads key and value pairs from the left until the key matches. For `xml:"a" json:"b"` and key
// json, the first pass cuts off xml and its value, and the second returns b. Malformed text ends
// the search as not found.
std::string_view Field::Tag(std::string_view key, bool* found) const {
  // Go's StructTag.Lookup over `k:"v" k2:"v2"`; the tags written here hold no escapes.
  std::string_view t = tag;
  if (found) *found = false;
  while (!t.empty()) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    t.remove_prefix(i);
    if (t.empty()) break;
    i = 0;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"' && t[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string_view name = t.substr(0, i);
    t.remove_prefix(i + 2);
    i = 0;
    while (i < t.size() && t[i] != '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // This can carry i past the end, which is why the test below uses >=.
      if (t[i] == '\\') ++i;
      ++i;
    }
    if (i >= t.size()) break;
    std::string_view value = t.substr(0, i);
    t.remove_prefix(i + 1);
    if (name == key) {
      if (found) *found = true;
      return value;
    }
  }
  return {};
}

Type Bool() { return Type(&kBuiltins, kBool); }
Type Int8() { return Type(&kBuiltins, kInt8); }
Type Int16() { return Type(&kBuiltins, kInt16); }
Type Int32() { return Type(&kBuiltins, kInt32); }
Type Int64() { return Type(&kBuiltins, kInt64); }
Type Uint8() { return Type(&kBuiltins, kUint8); }
Type Uint16() { return Type(&kBuiltins, kUint16); }
Type Uint32() { return Type(&kBuiltins, kUint32); }
Type Uint64() { return Type(&kBuiltins, kUint64); }
Type Float32() { return Type(&kBuiltins, kFloat32); }
Type Float64() { return Type(&kBuiltins, kFloat64); }
Type String() { return Type(&kBuiltins, kString); }
Type TimeType() { return Type(&kBuiltins, kTime); }
Type EmptyInterface() { return Type(&kBuiltins, kIface); }
Type Bytes() { return Type(&kBuiltins, kBytes); }

Type SliceOf(Type elem) { return Intern(Kind::kSlice, elem, Type(), 0); }
Type ArrayOf(std::size_t n, Type elem) {
  // The length is kept in 32 bits in the record, so a larger one is refused before it could be cut
  // short.
  if (n > 0xFFFFFFFFu) Raise("reflect: array length too large");
  return Intern(Kind::kArray, elem, Type(), n);
}
Type MapOf(Type key, Type value) {
  // An invalid key is not comparable either, so it is stopped here and named "<nil>" in the
  // message.
  if (!key.Comparable()) Raise("reflect.MapOf: invalid key type " + key.String());
  // The map's value type takes the elem place, which is where Elem() and String() look for it.
  return Intern(Kind::kMap, value, key, 0);
}
Type PointerTo(Type elem) { return Intern(Kind::kPointer, elem, Type(), 0); }

}  // namespace platform::rtype

/*
 * Builds, on first use, run-time descriptions of a few C++ structs for the codec's tests.
 * TestTypes declares the structs through a TestPackage, which gathers type records, field records
 * and one string of names and tags, tied together by index. Seal then publishes these tables as
 * one package, and Get makes the handles that rtype_ returns. All declaring comes before Seal, and
 * the package has to outlive the handles, since each one points to it.
 */
#pragma once
// Records for the codec's tests, described by a type table written by hand as generated
// packages are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtype/value.h"

namespace stratolink::oxla25::json::testing {

namespace rt = platform::rtype;

// Once sealed, pkg_ points into this object's own members, so the object must stay in place,
// neither moved nor destroyed, while its types are in use.
class TestPackage {
 public:
  struct F {
    std::string_view name, tag;
    rt::TypeId type;
    std::size_t offset;
    bool embedded = false;
  };
  // The numbers are positions among the built-in types and must agree with that table. These types
  // get no record in types_, so Get is not meant for their ids.
  static constexpr rt::TypeId kBool = rt::MakeId(rt::kSlotBuiltin, 0), kInt8 = rt::MakeId(rt::kSlotBuiltin, 1),
                              kInt32 = rt::MakeId(rt::kSlotBuiltin, 3), kInt64 = rt::MakeId(rt::kSlotBuiltin, 4),
                              kUint8 = rt::MakeId(rt::kSlotBuiltin, 5), kFloat32 = rt::MakeId(rt::kSlotBuiltin, 6),
                              kFloat64 = rt::MakeId(rt::kSlotBuiltin, 7), kString = rt::MakeId(rt::kSlotBuiltin, 8),
                              kTime = rt::MakeId(rt::kSlotBuiltin, 9), kAny = rt::MakeId(rt::kSlotBuiltin, 10),
                              kBytes = rt::MakeId(rt::kSlotBuiltin, 11);

  // Only the pointer to the path is kept, so the text has to outlive the package, as a literal
  // does.
  explicit TestPackage(const char* path = "t") : path_(path) {
    types_.reserve(256);
    fields_.reserve(256);
  }
  /// A record; `json` tags are given bare (`x,omitempty`), "" for none.
  rt::TypeId Struct(std::string_view name, std::size_t size, std::size_t align, std::initializer_list<F> fields) {
    rt::TypeRec r{};
    r.name = Text(name);
    r.name_len = static_cast<std::uint16_t>(name.size());
    r.kind = rt::Kind::kStruct;
    r.size = static_cast<std::uint32_t>(size);
    r.align = static_cast<std::uint16_t>(align);
    r.nfields = static_cast<std::uint16_t>(fields.size());
    // Read before the loop appends, this is the index of the record's first field; with nfields it
    // marks an unbroken run in fields_. Types declared inside the argument list are complete
    // before this body runs, so they cannot split the run.
    r.fields = static_cast<std::uint32_t>(fields_.size());
    r.elem = r.key = rt::kNoType;
    for (const auto& f : fields) {
      // The bare tag "name" is stored as json:"name", 11 bytes long; an empty one stays empty.
      std::string tag = f.tag.empty() ? "" : "json:\"" + std::string(f.tag) + "\"";
      fields_.push_back(rt::FieldRec{Text(f.name), Text(tag), static_cast<std::uint16_t>(f.name.size()),
                                     static_cast<std::uint16_t>(tag.size()), f.type,
                                     static_cast<std::uint32_t>(f.offset),
                                     f.embedded ? std::uint32_t{rt::kEmbedded} : 0u});
    }
    return Add(r);
  }
  // Describes a type without a name: the name length stays 0. Maps alone pass a key and arrays
  // alone a len; size is that of the C++ holder, not of the elements behind it.
  rt::TypeId Composite(rt::Kind kind, rt::TypeId elem, std::size_t size, rt::TypeId key = rt::kNoType,
                       std::uint32_t len = 0) {
    rt::TypeRec r{};
    r.kind = kind;
    r.size = static_cast<std::uint32_t>(size);
    r.align = 8;
    r.elem = elem;
    r.key = key;
    r.len = len;
    return Add(r);
  }
  rt::TypeId Pointer(rt::TypeId elem) { return Composite(rt::Kind::kPointer, elem, sizeof(rt::PtrData)); }
  rt::TypeId Slice(rt::TypeId elem) { return Composite(rt::Kind::kSlice, elem, sizeof(rt::SliceData)); }
  rt::TypeId Map(rt::TypeId key, rt::TypeId elem) {
    return Composite(rt::Kind::kMap, elem, sizeof(rt::MapData), key);
  }
  /// Call once, after all declarations.
  const rt::Package* Seal() {
    // The tables' addresses and the type count are fixed here. A later declaration could
    // reallocate a table and leave these pointers dangling.
    pkg_ = rt::Package{path_, text_.c_str(), types_.data(), static_cast<std::uint32_t>(types_.size()),
                       fields_.data(), nullptr, 0};
    return &pkg_;
  }
  // Keeps the low 24 bits, the index into types_, and drops the slot; so the id must come from
  // this package's own declarations.
  rt::Type Get(rt::TypeId id) const { return rt::Type(&pkg_, id & 0xFFFFFF); }

 private:
  // Ids follow the order of declaration and equal types are not merged: in TestTypes Inner gets
  // index 0, the six unnamed types in Rec's field list get 1 to 6, and Rec itself gets 7.
  rt::TypeId Add(const rt::TypeRec& r) {
    types_.push_back(r);
    return rt::MakeId(rt::kSlotSelf, static_cast<std::uint32_t>(types_.size() - 1));
  }
  std::uint32_t Text(std::string_view s) {
    auto at = static_cast<std::uint32_t>(text_.size());
    text_ += s;
    return at;
  }
  const char* path_;
  std::string text_;
  std::vector<rt::TypeRec> types_;
  std::vector<rt::FieldRec> fields_;
  rt::Package pkg_{};
};

// The layout is repeated by hand in TestTypes. Reordering members is harmless, as offsets come
// from offsetof, but a new member or a changed type needs its entry there too.
struct Inner {
  static rt::Type rtype_();
  std::string name;
  std::int32_t n = 0;
};

/// A record with a field of each shape the codec handles.
struct Rec {
  static rt::Type rtype_();
  std::int8_t small = 0;
  std::int64_t quoted = 0;
  rt::List<std::int32_t> list;
  // TestTypes states this array's size and length as plain numbers, 12 bytes and 3 elements, which
  // must change with it.
  std::int32_t arr[3] = {};
  rt::List<std::uint8_t> bytes;
  rt::Opt<Inner> inner;
  rt::Any any;
  rt::Map<std::int32_t, std::string> by_int;
  rt::Map<bool, std::string> by_bool;
  std::string skipped;
  // Declared with an empty tag, so by Go's rule its JSON key is the field name, "Flag".
  bool flag = false;
  double f64 = 0;
  float f32 = 0;
  std::string text;
  std::uint8_t u8 = 0;
  rt::List<Inner> inners;
  std::string hidden;  // not exported
};

/// Records that embed Inner: by reference (exported and not) and by value.
struct Embeds {
  rt::Opt<Inner> inner;  // embedded as "Inner"
  std::string own;
};
// No flag marks the field as unexported; the table shows it only by the lower-case name. Like
// Embeds, this struct has no rtype_, so tests take its type from TestTypes.
struct HiddenEmbed {
  rt::Opt<Inner> inner;  // embedded as "inner" (not exported)
};

struct Types {
  rt::Type inner, rec, embeds, hidden_embed;
};

inline const Types& TestTypes() {
  static const Types types = [] {
    // Static because the returned handles keep pointing to its pkg_ after the lambda ends.
    static TestPackage p;
    using P = TestPackage;
    // Declared first, as the pointer and slice types below need its id.
    auto inner = p.Struct("Inner", sizeof(Inner), alignof(Inner),
                          {{"Name", "name", P::kString, offsetof(Inner, name)},
                           {"N", "n,omitempty", P::kInt32, offsetof(Inner, n)}});
    auto rec = p.Struct(
        "Rec", sizeof(Rec), alignof(Rec),
        {{"Small", "small", P::kInt8, offsetof(Rec, small)},
         {"Quoted", "q,string", P::kInt64, offsetof(Rec, quoted)},
         {"List", "list", p.Slice(P::kInt32), offsetof(Rec, list)},
         {"Arr", "arr", p.Composite(rt::Kind::kArray, P::kInt32, 12, rt::kNoType, 3), offsetof(Rec, arr)},
         {"Bytes", "bytes", P::kBytes, offsetof(Rec, bytes)},
         {"Inner", "inner", p.Pointer(inner), offsetof(Rec, inner)},
         {"Any", "any", P::kAny, offsetof(Rec, any)},
         {"ByInt", "byInt", p.Map(P::kInt32, P::kString), offsetof(Rec, by_int)},
         {"ByBool", "byBool", p.Map(P::kBool, P::kString), offsetof(Rec, by_bool)},
         {"Skipped", "-", P::kString, offsetof(Rec, skipped)},
         {"Flag", "", P::kBool, offsetof(Rec, flag)},
         {"F64", "f64", P::kFloat64, offsetof(Rec, f64)},
         {"F32", "f32", P::kFloat32, offsetof(Rec, f32)},
         {"Text", "text,string", P::kString, offsetof(Rec, text)},
         {"U8", "u8", P::kUint8, offsetof(Rec, u8)},
         {"Inners", "inners", p.Slice(inner), offsetof(Rec, inners)},
         {"hidden", "", P::kString, offsetof(Rec, hidden)}});
    auto embeds = p.Struct("Embeds", sizeof(Embeds), alignof(Embeds),
                           {{"Inner", "", p.Pointer(inner), offsetof(Embeds, inner), true},
                            {"Own", "own", P::kString, offsetof(Embeds, own)}});
    auto hidden = p.Struct("HiddenEmbed", sizeof(HiddenEmbed), alignof(HiddenEmbed),
                           {{"inner", "", p.Pointer(inner), offsetof(HiddenEmbed, inner), true}});
    p.Seal();
    return Types{p.Get(inner), p.Get(rec), p.Get(embeds), p.Get(hidden)};
  }();
  return types;
}

// Defined down here because TestTypes must be declared first, and it in turn needs the complete
// structs for sizeof and offsetof.
inline rt::Type Inner::rtype_() { return TestTypes().inner; }
inline rt::Type Rec::rtype_() { return TestTypes().rec; }

}  // namespace stratolink::oxla25::json::testing

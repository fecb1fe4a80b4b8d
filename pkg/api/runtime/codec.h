#pragma once
// The JSON wire form of API records, driven by tables. Every record type has a table of its
// fields (JSON key, field type, omit rule, inline flag, member accessor) that the generator
// writes from the schema files; encoding and decoding walk the tables. The rules are those of
// Go's encoding/json as Kubernetes objects use them: members in declaration order, omitempty and
// omitzero, null for an absent optional value, list or map and [] for a present empty list,
// inlined records, map keys in byte order, Go's decoding errors.
//
// This header does not include the JSON library: generated code only names the JSON type, so
// that a build of many record types stays fast. Include <nlohmann/json.hpp> to work with values.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::gojson {
struct Outline;
}  // namespace platform::gojson

namespace pkg::api {
namespace errors = ::platform::errors;
}  // namespace pkg::api

namespace pkg::api::runtime {

using Json = nlohmann::ordered_json;

/// A list that may be absent: absent is written as null, present and empty as [].
template <typename T>
using List = std::optional<std::vector<T>>;
/// A map of text keys that may be absent: absent is written as null.
template <typename V>
using Map = std::optional<std::map<std::string, V>>;

struct FieldType;
struct RecordType;
class Object;

/// A pointer inside a codec table. Tables written in C++ hold the address; the tables the API
/// generator writes in assembler hold the distance from the link itself plus kRelative, which the
/// static linker resolves: such tables need no relocation when the program starts and stay in
/// read-only, file-backed pages until used. No address a program sees reaches kRelative / 2, and
/// no distance inside one program reaches 2^60, so the two never meet; targets of any alignment
/// (text, functions) are fine. Links are read in place: a copy of a relative link would point
/// elsewhere, so none is copied.
template <typename T>
class Link {
 public:
  static constexpr std::uintptr_t kRelative = std::uintptr_t{1} << 62;

  constexpr Link() = default;
  constexpr Link(std::nullptr_t) {}
  constexpr Link(T* p) : p_(p) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  T* get() const {
    std::uintptr_t v;
    std::memcpy(&v, &p_, sizeof v);
    if (v >= kRelative / 2) return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(this) + (v - kRelative));
    return p_;
  }
  operator T*() const { return get(); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  template <typename... A>
  decltype(auto) operator()(A&&... args) const {
    return (*get())(std::forward<A>(args)...);
  }

 private:
  T* p_ = nullptr;
};

/// Text inside a codec table (as Link).
class Text {
 public:
  constexpr Text() = default;
  constexpr Text(const char* s) : Text(std::string_view(s)) {}
  constexpr Text(std::string_view s) : data_(s.data()), size_(s.size()) {}

  std::string_view view() const { return {data_.get(), size_}; }
  operator std::string_view() const { return view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  template <typename Stream>
    requires requires(Stream& os, std::string_view v) { os << v; }
  friend Stream& operator<<(Stream& os, const Text& t) {
    os << t.view();
    return os;
  }

 private:
  Link<const char> data_;
  std::size_t size_ = 0;
};

/// An array inside a codec table (as Link).
template <typename T>
class Table {
 public:
  constexpr Table() = default;
  template <std::size_t N>
  constexpr Table(const T (&a)[N]) : data_(a), size_(N) {}

  const T* begin() const { return data_.get(); }
  const T* end() const { return begin() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return begin()[i]; }
  const T& front() const { return *begin(); }
  const T& back() const { return begin()[size_ - 1]; }

 private:
  Link<const T> data_;
  std::size_t size_ = 0;
};

/// Where a decoder is: the innermost record type and the JSON keys from the top, for Go's
/// "cannot unmarshal ... into Go struct field T.a.b of type X" messages.
struct DecodeContext {
  std::string_view record;
  std::vector<std::string_view> keys;
  /// Keys that match no member exactly match one case-insensitively, as Go's encoding/json
  /// does (the first such member in declaration order).
  bool fold_case = false;
  /// The text the document was parsed from and its root, when known: raw values take their
  /// text from it (SourceText).
  std::string_view source;
  const Json* root = nullptr;
  /// The spans of the document's values, made on first use.
  std::shared_ptr<void> spans;
  /// The memory the decoded values may take (lists' elements, maps' entries, values held on the
  /// heap; Spend), and what is left of it: a hostile text cannot make the decoder ask for more.
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  std::size_t budget_left = std::numeric_limits<std::size_t>::max();
};

/// How a document is read.
struct DecodeOptions {
  /// As DecodeContext::fold_case.
  bool fold_case = false;
  /// As DecodeContext::budget; 0 for DecodeBudget of the text's size.
  std::size_t budget = 0;
};

/// The memory the values decoded from a text of `text_size` bytes may take: 16 times the text
/// plus 64 MiB. Real documents take a small multiple of their text; a list of empty objects read
/// into large records would take hundreds of times its text.
constexpr std::size_t DecodeBudget(std::size_t text_size) {
  constexpr std::size_t kBase = std::size_t{64} << 20;
  if (text_size > (std::numeric_limits<std::size_t>::max() - kBase) / 16)
    return std::numeric_limits<std::size_t>::max();
  return 16 * text_size + kBase;
}

/// Go's "json: cannot unmarshal" error for a value of kind `what` ("array", "object") at the
/// decoder's position that would take the decoder beyond its budget.
errors::Error BudgetError(std::string_view what, std::string_view go_type, const DecodeContext& ctx);

/// Takes `count` values of `each` bytes from the decode's budget, before they are made; fails
/// with BudgetError when they do not fit.
inline errors::Status Spend(DecodeContext& ctx, std::size_t count, std::size_t each, std::string_view what,
                            std::string_view go_type) {
  std::size_t bytes;
  if (!__builtin_mul_overflow(count, each, &bytes) && bytes <= ctx.budget_left) [[likely]] {
    ctx.budget_left -= bytes;
    return {};
  }
  return errors::Fail(BudgetError(what, go_type, ctx));
}

/// What a container function is asked to do.
enum class ContainerOp : std::uint8_t {
  kPresent,
  kReset,
  kEmplace,
  kGet,
  kSize,
  kData,
  kResize,
  kEach,
  kSlot
};

/// Access to the optional value, list or map behind a member, without knowing its C++ type. One
/// function per container type does every operation: the tables stay one pointer per type.
struct ContainerOps {
  enum class Shape : std::uint8_t { kOptional, kList, kMap };
  using MapVisitor = void (*)(void* ctx, const std::string& key, const void* value);

  using Call = std::uintptr_t(ContainerOp op, void* c, std::uintptr_t arg, void* ctx);
  Link<Call> call{};
  Shape shape = Shape::kOptional;
  /// sizeof of a list's element; the memory one entry of a map takes; the memory an optional
  /// value takes outside its holder (0 when the holder holds it in place).
  std::uint32_t elem_size = 0;

  bool IsList() const { return shape == Shape::kList; }
  bool IsMap() const { return shape == Shape::kMap; }

  bool present(const void* c) const {
    return call(ContainerOp::kPresent, const_cast<void*>(c), 0, nullptr) != 0;
  }
  void reset(void* c) const { call(ContainerOp::kReset, c, 0, nullptr); }
  /// Makes the container present (keeping what it holds) and returns its content: the value
  /// of an optional, the vector of a list, the map of a map.
  void* emplace(void* c) const { return Ptr(call(ContainerOp::kEmplace, c, 0, nullptr)); }
  /// The content of a present container.
  const void* get(const void* c) const {
    return Ptr(call(ContainerOp::kGet, const_cast<void*>(c), 0, nullptr));
  }
  /// The element count of a list or the entry count of a map (content as `get` gives it).
  std::size_t size(const void* content) const {
    return call(ContainerOp::kSize, const_cast<void*>(content), 0, nullptr);
  }
  /// The first element of a list; element i lies i * elem_size bytes further.
  void* data(void* content) const { return Ptr(call(ContainerOp::kData, content, 0, nullptr)); }
  void* at(void* content, std::size_t i) const {
    return static_cast<char*>(data(content)) + i * elem_size;
  }
  /// Makes the list n default elements long.
  void resize(void* content, std::size_t n) const {
    call(ContainerOp::kResize, content, n, nullptr);
  }
  // Maps (content is a map), keys in order.
  void each(const void* content, MapVisitor fn, void* ctx) const {
    call(ContainerOp::kEach, const_cast<void*>(content), reinterpret_cast<std::uintptr_t>(fn), ctx);
  }
  void* slot(void* content, const std::string& key) const {
    return Ptr(call(ContainerOp::kSlot, content, 0, const_cast<std::string*>(&key)));
  }

 private:
  static void* Ptr(std::uintptr_t v) { return reinterpret_cast<void*>(v); }
};

/// How values of a form of member types are written and read; one table serves every type of
/// the form (all named text types, all records, all lists), so that types stay small.
struct FieldForm {
  Link<void(const FieldType& self, const void* value, Json& out)> encode;
  Link<errors::Status(const FieldType& self, const Json& in, void* value, DecodeContext& ctx)> decode;
  /// Go's omitempty test: false, 0, "", absent, absent or empty list or map. Records never are.
  Link<bool(const FieldType& self, const void* value)> empty;
  /// Go's omitzero test: the zero value (absent optional values, lists and maps; records whose
  /// every member is zero).
  Link<bool(const FieldType& self, const void* value)> zero;
};

/// How values of one member type are written and read. Values are passed by address.
struct FieldType {
  /// Go's name of the type, as decoding errors show it ("string", "[]v1.LocalObjectReference").
  Text go_type{};
  Link<const FieldForm> form{};
  /// The element type of an optional value, list or map.
  Link<const FieldType> elem{};
  /// The table of a record type.
  Link<const RecordType> record{};
  /// The container of an optional value, list or map.
  Link<const ContainerOps> ops{};

  void Encode(const void* value, Json& out) const { form->encode(*this, value, out); }
  errors::Status Decode(const Json& in, void* value, DecodeContext& ctx) const {
    return form->decode(*this, in, value, ctx);
  }
  bool Empty(const void* value) const { return form->empty(*this, value); }
  bool Zero(const void* value) const { return form->zero(*this, value); }
};

enum class Omit : std::uint8_t {
  kNo,     ///< always written
  kEmpty,  ///< left out when empty (omitempty)
  kZero,   ///< left out when zero (omitzero)
};

/// A member of a record. Fields hold no pointers (tables of them need no relocation when a
/// program starts): the key and the type are found through the owning RecordType.
struct Field {
  /// Where the JSON key starts in the record's key text, and its length; unused for an inline
  /// record.
  std::uint32_t key_at = 0;
  std::uint16_t key_size = 0;
  /// The member's type: an index into the record's type list.
  std::uint16_t type = 0;
  /// Byte offset of the member inside a record of the owning type.
  std::uint32_t offset = 0;
  Omit omit = Omit::kNo;
  /// The member is a record whose members are written at this level.
  bool inline_record = false;

  void* Member(void* record) const { return static_cast<char*>(record) + offset; }
  const void* Member(const void* record) const { return static_cast<const char*>(record) + offset; }
};

struct RecordType {
  /// The type's name: the kind of a kind, "ObjectMeta" of a record.
  Text name{};
  /// Go's package name ("v1alpha1"), for messages.
  Text go_package{};
  Table<Field> fields{};
  /// How the whole record is written and read.
  Link<const FieldType> codec{};
  /// Kinds and list kinds: a new empty object of the type.
  Link<std::unique_ptr<Object>(const RecordType& self)> make{};
  bool is_list = false;
  /// The text the fields' keys are cut from, and the list of their types (shared by the records
  /// of one generated source).
  Link<const char> keys{};
  Link<const Link<const FieldType>> types{};

  /// The JSON key of a field of this record.
  std::string_view Key(const Field& f) const { return {keys.get() + f.key_at, f.key_size}; }
  /// The type of a field of this record.
  const FieldType& Type(const Field& f) const { return *types.get()[f.type]; }
};

// The generator writes these tables in assembler (tools/apigen): their layouts are fixed.
static_assert(sizeof(Link<const FieldType>) == 8 && sizeof(Text) == 16 && sizeof(Table<Field>) == 16);
static_assert(sizeof(ContainerOps) == 16 && offsetof(ContainerOps, shape) == 8 &&
              offsetof(ContainerOps, elem_size) == 12);
static_assert(sizeof(FieldForm) == 32);
static_assert(sizeof(FieldType) == 48 && offsetof(FieldType, form) == 16 && offsetof(FieldType, elem) == 24 &&
              offsetof(FieldType, record) == 32 && offsetof(FieldType, ops) == 40);
static_assert(sizeof(RecordType) == 88 && offsetof(RecordType, go_package) == 16 &&
              offsetof(RecordType, fields) == 32 && offsetof(RecordType, codec) == 48 &&
              offsetof(RecordType, make) == 56 && offsetof(RecordType, is_list) == 64 &&
              offsetof(RecordType, keys) == 72 && offsetof(RecordType, types) == 80);

/// Any JSON value (Go's interface{}), kept as read (key order included) but for its numbers, read
/// as DecodeFreeForm reads them; null when never set.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const Json& v);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const Json& get() const;
  Json& get();
  bool IsNull() const;

 private:
  std::unique_ptr<Json> v_;
};

/// A map of text to any JSON value (Go's map[string]interface{}), absent by default; its values
/// are read as DecodeFreeForm reads them. It is written with the keys of every nested object in
/// byte order, as Go writes maps. A copy holds the same values (integers stay integers) and
/// shares nothing with its source.
class AnyMap {
 public:
  using Values = std::map<std::string, Json>;

  AnyMap();
  AnyMap(Values values);
  AnyMap(const AnyMap& other);
  AnyMap(AnyMap&& other) noexcept;
  AnyMap& operator=(const AnyMap& other);
  AnyMap& operator=(AnyMap&& other) noexcept;
  ~AnyMap();

  bool present() const { return static_cast<bool>(v_); }
  /// The entries; nullptr when absent.
  const Values* values() const { return v_.get(); }
  Values* values() { return v_.get(); }
  /// Makes the map present and returns it.
  Values& emplace();
  void reset();

 private:
  std::unique_ptr<Values> v_;
};

// Member types with fixed forms.
extern const FieldType kString;
extern const FieldType kBool;
extern const FieldType kInt32;
extern const FieldType kInt64;
extern const FieldType kFloat64;
/// JsonValue.
extern const FieldType kJson;
/// AnyMap.
extern const FieldType kAnyMap;

namespace detail {
// Hidden: the generated tables name these functions as link-time constants.
[[gnu::visibility("hidden")]] void EncodeRecord(const FieldType& self, const void* value, Json& out);
errors::Status DecodeRecord(const FieldType& self, const Json& in, void* value, DecodeContext& ctx);
[[gnu::visibility("hidden")]] bool NeverEmpty(const FieldType& self, const void* value);
[[gnu::visibility("hidden")]] bool RecordZero(const FieldType& self, const void* value);
void EncodeBool(const FieldType& self, const void* value, Json& out);
errors::Status DecodeBool(const FieldType& self, const Json& in, void* value, DecodeContext& ctx);
bool BoolEmpty(const FieldType& self, const void* value);
void EncodeString(const FieldType& self, const void* value, Json& out);
errors::Status DecodeString(const FieldType& self, const Json& in, void* value, DecodeContext& ctx);
bool StringEmpty(const FieldType& self, const void* value);
void EncodeOptional(const FieldType& self, const void* value, Json& out);
errors::Status DecodeOptional(const FieldType& self, const Json& in, void* value, DecodeContext& ctx);
bool Absent(const FieldType& self, const void* value);
void EncodeList(const FieldType& self, const void* value, Json& out);
errors::Status DecodeList(const FieldType& self, const Json& in, void* value, DecodeContext& ctx);
bool AbsentOrEmpty(const FieldType& self, const void* value);
void EncodeMap(const FieldType& self, const void* value, Json& out);
errors::Status DecodeMap(const FieldType& self, const Json& in, void* value, DecodeContext& ctx);

struct ResolvedRecord;

/// A member of a record with its links followed: what decoding and encoding read per value.
struct ResolvedField {
  std::string_view key;
  const FieldType* type = nullptr;
  const FieldForm* form = nullptr;
  void (*encode)(const FieldType& self, const void* value, Json& out) = nullptr;
  errors::Status (*decode)(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) = nullptr;
  bool (*empty)(const FieldType& self, const void* value) = nullptr;
  bool (*zero)(const FieldType& self, const void* value) = nullptr;
  /// An inline member: its record's own resolved table, and whether it is an optional one.
  const ResolvedRecord* inner = nullptr;
  std::uint32_t offset = 0;
  Omit omit = Omit::kNo;
  bool inline_record = false;
  bool optional = false;

  void* Member(void* record) const { return static_cast<char*>(record) + offset; }
  const void* Member(const void* record) const { return static_cast<const char*>(record) + offset; }
};

/// A record type's members resolved once, with an index of the JSON keys they and their inline
/// records answer to.
struct ResolvedRecord {
  std::string_view name;
  std::vector<ResolvedField> fields;
  /// Open addressing over the keys; `field` is the index of the member plus one, 0 where free.
  struct Slot {
    const char* key = nullptr;
    std::uint32_t size = 0;
    std::uint32_t field = 0;
  };
  std::vector<Slot> slots;
  std::size_t mask = 0;

  /// The member that answers to the exact key `key` (for an inline member: the inline record
  /// holding it), the first in declaration order; nullptr when none does.
  const ResolvedField* Holder(std::string_view key) const;
};

/// The resolved table of `type`, made on first use and kept for the life of the process; safe
/// to call from any thread.
const ResolvedRecord& Resolve(const RecordType& type);

/// The member of `type` for the JSON key `key`, exactly or (`folded`) ignoring case, looking
/// through inline records as decoding does; `rec` becomes the record holding the member. An
/// optional inline record that holds the key is made present.
const ResolvedField* FindField(const ResolvedRecord& type, std::string_view key, bool folded, void*& rec);

extern const FieldForm kTextForm;
extern const FieldForm kBoolForm;
extern const FieldForm kRecordForm;
extern const FieldForm kOptionalForm;
extern const FieldForm kListForm;
extern const FieldForm kMapForm;

/// The container function of holder H (an optional value, a list or a map, possibly of
/// shared storage) whose content is C.
template <typename H, typename C, ContainerOps::Shape S = ContainerOps::Shape::kOptional>
std::uintptr_t ContainerCall(ContainerOp op, void* c, std::uintptr_t arg, void* ctx) {
  switch (op) {
    case ContainerOp::kPresent:
      return static_cast<const H*>(c)->has_value();
    case ContainerOp::kReset:
      static_cast<H*>(c)->reset();
      return 0;
    case ContainerOp::kEmplace: {
      auto& h = *static_cast<H*>(c);
      if (!h) h.emplace();
      return reinterpret_cast<std::uintptr_t>(&*h);
    }
    case ContainerOp::kGet:
      return reinterpret_cast<std::uintptr_t>(&**static_cast<const H*>(c));
    default:
      break;
  }
  if constexpr (S == ContainerOps::Shape::kList) {
    auto& v = *static_cast<C*>(c);
    switch (op) {
      case ContainerOp::kSize:
        return v.size();
      case ContainerOp::kData:
        return reinterpret_cast<std::uintptr_t>(v.data());
      case ContainerOp::kResize:
        v.clear();
        v.resize(arg);
        return 0;
      default:
        break;
    }
  } else if constexpr (S == ContainerOps::Shape::kMap) {
    auto& m = *static_cast<C*>(c);
    switch (op) {
      case ContainerOp::kSize:
        return m.size();
      case ContainerOp::kEach: {
        auto fn = reinterpret_cast<ContainerOps::MapVisitor>(arg);
        for (const auto& [k, v] : m) fn(ctx, k, &v);
        return 0;
      }
      case ContainerOp::kSlot:
        return reinterpret_cast<std::uintptr_t>(&m[*static_cast<const std::string*>(ctx)]);
      default:
        break;
    }
  }
  return 0;
}

/// ContainerOps::elem_size of holder H whose content is C. A map's entry is a tree node: three
/// links and a colour before the key and value.
template <typename H, typename C, ContainerOps::Shape S = ContainerOps::Shape::kOptional>
inline constexpr std::uint32_t kElemSize = [] {
  if constexpr (S == ContainerOps::Shape::kList) {
    return sizeof(typename C::value_type);
  } else if constexpr (S == ContainerOps::Shape::kMap) {
    return 4 * sizeof(void*) + sizeof(typename C::value_type);
  } else {
    return std::is_same_v<H, std::optional<C>> ? 0 : sizeof(C);
  }
}();

template <typename T>
inline constexpr ContainerOps kOptionalOps{&ContainerCall<std::optional<T>, T>};

template <typename T>
inline constexpr ContainerOps kListOps{
    &ContainerCall<List<T>, std::vector<T>, ContainerOps::Shape::kList>, ContainerOps::Shape::kList,
    sizeof(T)};

template <typename V>
inline constexpr ContainerOps kMapOps{
    &ContainerCall<Map<V>, std::map<std::string, V>, ContainerOps::Shape::kMap>, ContainerOps::Shape::kMap,
    kElemSize<Map<V>, std::map<std::string, V>, ContainerOps::Shape::kMap>};
}  // namespace detail

/// A named text type ("v1beta1.ConditionType").
constexpr FieldType TextType(std::string_view go_type) { return {go_type, &detail::kTextForm}; }

/// A named flag type ("v1alpha6.UDPRSSMode").
constexpr FieldType BoolType(std::string_view go_type) { return {go_type, &detail::kBoolForm}; }

/// The field type of a record.
constexpr FieldType RecordOf(const RecordType* record, std::string_view go_type) {
  return {go_type, &detail::kRecordForm, nullptr, record};
}

/// std::optional<T>, with `elem` the field type of T (decoding errors name T's type).
template <typename T>
constexpr FieldType OptionalOf(const FieldType* elem) {
  return {"", &detail::kOptionalForm, elem, nullptr, &detail::kOptionalOps<T>};
}

/// List<T>.
template <typename T>
constexpr FieldType ListOf(const FieldType* elem, std::string_view go_type) {
  return {go_type, &detail::kListForm, elem, nullptr, &detail::kListOps<T>};
}

/// Map<V>.
template <typename V>
constexpr FieldType MapOf(const FieldType* elem, std::string_view go_type) {
  return {go_type, &detail::kMapForm, elem, nullptr, &detail::kMapOps<V>};
}

/// An optional value that may hold a record of its own type (a schema inside a schema): held on
/// the heap, so that the record can be declared; copies are deep.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  bool has_value() const { return static_cast<bool>(p_); }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  /// Makes the box present (keeping what it holds) and returns the value.
  T& emplace() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

namespace detail {
template <typename T>
inline constexpr ContainerOps kBoxOps{&ContainerCall<Box<T>, T>, ContainerOps::Shape::kOptional,
                                      kElemSize<Box<T>, T>};
}  // namespace detail

/// Box<T>, written and read as an optional T.
template <typename T>
constexpr FieldType BoxOf(const FieldType* elem) {
  return {"", &detail::kOptionalForm, elem, nullptr, &detail::kBoxOps<T>};
}

/// The JSON form of a value of type `type`.
Json EncodeValue(const FieldType& type, const void* value);
/// Reads `in` into the value at `value`; errors carry Go's texts.
errors::Status DecodeValue(const FieldType& type, const Json& in, void* value);
/// As DecodeValue; `source` is the text `in` was parsed from (raw values keep their text as read).
errors::Status DecodeValue(const FieldType& type, const Json& in, void* value, std::string_view source,
                           const DecodeOptions& opts = {});

/// As ParseJSON and DecodeValue with the text as source, with the same values, errors and partial
/// results, but read straight from the text where it allows (one value, valid, each key once,
/// plain keys, not deeply nested), without building the parsed document.
errors::Status DecodeText(const FieldType& type, std::string_view text, void* value,
                          const DecodeOptions& opts = {});
/// As DecodeText, for a text that platform::gojson::OutlineOf took, with its outline: a text read
/// into more than one value is outlined once.
errors::Status DecodeText(const FieldType& type, std::string_view text, const platform::gojson::Outline& outline,
                          void* value, const DecodeOptions& opts = {});

/// The text a value of the document being decoded was read from; absent when the decoder was
/// given no text (the caller then writes the value anew).
std::optional<std::string_view> SourceText(const Json& in, DecodeContext& ctx);

/// A record with a generated table (it has a static Codec()).
template <typename T>
  requires requires { T::Codec(); }
auto ToJSON(const T& v) -> decltype(EncodeValue(T::Codec(), &v)) {
  return EncodeValue(T::Codec(), &v);
}
template <typename T>
  requires requires { T::Codec(); }
errors::Status FromJSON(const Json& in, T* v) {
  return DecodeValue(T::Codec(), in, v);
}

/// Parses JSON text as Go does (gojson::Parse); a syntax error is returned with Go's message. A
/// number beyond float64 is kept as its text (a raw value), for the field that reads it to judge:
/// members the records do not know are skipped and raw members keep their text.
errors::Result<Json> ParseJSON(std::string_view text);

/// Go's "json: cannot unmarshal <what> into Go ..." error for `in` at the decoder's position.
errors::Error TypeError(const Json& in, std::string_view go_type, const DecodeContext& ctx);
/// As TypeError, naming the value as "number <text>" (an integer out of range or with a
/// fraction, a number beyond float64): the number's text as read when the decoder has the text
/// or the value is raw, else as written anew.
errors::Error NumberError(const Json& in, std::string_view go_type, DecodeContext& ctx);
/// As NumberError, for the number text `literal`.
errors::Error NumberTextError(std::string_view literal, std::string_view go_type, const DecodeContext& ctx);

/// Reads a free-form value (Go's interface{}) into `out` as Kubernetes' decoder does: an integer
/// within int64 stays an integer, any other number is a float64, and a number beyond float64
/// fails with Go's message for float64 at the decoder's position.
errors::Status DecodeFreeForm(const Json& in, Json& out, DecodeContext& ctx);

/// A copy of v with the members of every object sorted by key.
Json SortedKeys(const Json& v);

}  // namespace pkg::api::runtime

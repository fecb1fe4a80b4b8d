#include "stratolink/oxla25/mo/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "platform/rtype/raise.h"
#include "platform/rtype/unknown.h"
#include "stratolink/oxla25/soap/fault.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"

namespace stratolink::oxla25::mo {

namespace rt = ::platform::rtype;
using K = rt::Kind;
using ::platform::gocompat::Quote;

// ---- Property names.

bool Field::FromString(std::string_view name) {
  const auto open = name.find('[');
  Path = std::string(name.substr(0, open));
  Key = std::monostate{};
  Item.clear();
  if (open == std::string_view::npos) return true;
  std::string_view rest = name.substr(open + 1);
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return false;
  const std::string_view key = rest.substr(0, close);
  std::string_view unquoted = key;
  while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
  while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
  if (unquoted.size() != key.size()) {
    Key = std::string(unquoted);
  } else {
    auto n = ::platform::gocompat::ParseInt(key, 0, 32);
    if (!n) return false;
    Key = static_cast<std::int32_t>(*n);
  }
  rest.remove_prefix(close + 1);
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  Item = std::string(rest.substr(1));
  return true;
}

namespace {

// ---- Path tables.

// The record kind a polymorphic slot's paths and new values use: the registered record whose
// name is the interface's without "Base"; none for faults, which are not descended into.
rt::Type BaseType(rt::Type iface) {
  std::string_view name = iface.Name();
  if (name.starts_with("Base")) name.remove_prefix(4);
  if (name == "MethodFault") return rt::Type();
  auto [t, found] = types::TypeFunc()(name);
  if (!found || t.kind() != K::kStruct) return rt::Type();
  return t;
}

std::string BuildName(std::string_view prefix, const rt::Field& f) {
  std::string_view name = f.Tag("json");
  name = name.substr(0, name.find(','));
  if (name.empty()) {
    name = f.Tag("xml");
    name = name.substr(0, name.find(','));
  }
  if (name.empty()) return {};
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}.{}", prefix, name);
}

// The records being built along the current path: a record that holds itself (a disk backing's
// parent backing) is entered once, so that its table stays finite.
using Building = std::vector<rt::Type>;

void Build(TypeInfo& info, rt::Type kind, std::string_view prefix, const IndexPath& path,
           Building& building) {
  if (kind.kind() == K::kPointer) kind = kind.Elem();
  if (kind.kind() != K::kStruct) rt::Raise("need struct");
  if (std::find(building.begin(), building.end(), kind) != building.end()) return;
  building.push_back(kind);
  const rt::Type reference = rt::TypeOf<types::ManagedObjectReference>();
  for (std::size_t i = 0; i < kind.NumField(); ++i) {
    const rt::Field f = kind.FieldAt(i);
    IndexPath at = path;
    at.push_back(static_cast<std::uint32_t>(i));
    rt::Type ft = f.type();
    if (f.embedded) {
      Build(info, ft, prefix, at, building);
      continue;
    }
    if (f.name == "Self" && ft == reference) {
      info.self = std::move(at);
      continue;
    }
    std::string name = BuildName(prefix, f);
    if (name.empty()) continue;
    info.props[name] = at;
    if (ft.kind() == K::kPointer) ft = ft.Elem();
    if (ft.kind() == K::kSlice || ft == reference) continue;
    if (ft.kind() == K::kStruct) {
      Build(info, ft, name, at, building);
    } else if (ft.kind() == K::kInterface) {
      if (rt::Type base = BaseType(ft); base.valid()) Build(info, base, name, at, building);
    }
  }
  building.pop_back();
}

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const TypeInfo>, rt::TextHash, std::equal_to<>>
      tables;
};

Cache& Tables() {
  static Cache c;
  return c;
}

// ---- Storing values.

// A value to store: its type and storage; an invalid type for a property without a value.
struct Value {
  rt::Type t;
  const void* p = nullptr;
};

// A copy of a record held by reference, made for a polymorphic slot and freed when done.
struct Held {
  rt::PtrData ptr;
  rt::Type t;
  ~Held() {
    if (ptr.p) rt::Delete(t, ptr.p);
  }
};

bool Signed(K k) { return k == K::kInt8 || k == K::kInt16 || k == K::kInt32 || k == K::kInt64; }

template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A number as read: integers as their 64-bit pattern (signed ones sign-extended), floats as a real.
struct Number {
  std::uint64_t bits = 0;
  double real = 0;
  bool is_real = false;
};

template <class T>
Number Read(const void* p) {
  const T v = Load<T>(p);
  if constexpr (std::is_floating_point_v<T>)
    return Number{0, static_cast<double>(v), true};
  else
    return Number{
        static_cast<std::uint64_t>(
            static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v)),
        0, false};
}

Number ReadNumber(K k, const void* p) {
  switch (k) {
    case K::kInt8:
      return Read<std::int8_t>(p);
    case K::kInt16:
      return Read<std::int16_t>(p);
    case K::kInt32:
      return Read<std::int32_t>(p);
    case K::kInt64:
      return Read<std::int64_t>(p);
    case K::kUint8:
      return Read<std::uint8_t>(p);
    case K::kUint16:
      return Read<std::uint16_t>(p);
    case K::kUint32:
      return Read<std::uint32_t>(p);
    case K::kUint64:
      return Read<std::uint64_t>(p);
    case K::kFloat32:
      return Read<float>(p);
    default:
      return Read<double>(p);
  }
}

// Go's conversion of a number to type T: integers wrap to T's width, floats are cut toward zero;
// a float outside the 64-bit range (or NaN) gives the processor's "integer indefinite", the
// lowest 64-bit value, as Go's conversion does on this machine; a real too large for a float
// gives an infinity.
template <class T>
void Write(void* p, const Number& n, bool from_signed) {
  if constexpr (std::is_floating_point_v<T>) {
    double real = n.is_real     ? n.real
                  : from_signed ? static_cast<double>(static_cast<std::int64_t>(n.bits))
                                : static_cast<double>(n.bits);
    if (std::is_same_v<T, float> && std::isfinite(real) &&
        std::fabs(real) > std::numeric_limits<float>::max())
      real = std::copysign(std::numeric_limits<double>::infinity(), real);
    Store(p, static_cast<T>(real));
  } else {
    std::uint64_t bits = n.bits;
    if (n.is_real) {
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::isnan(n.real) || n.real >= 2 * kTwo63 || n.real < -kTwo63)
        bits = std::uint64_t{1} << 63;
      else if (n.real >= kTwo63)
        bits = static_cast<std::uint64_t>(n.real);
      else
        bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(n.real));
    }
    Store(p, static_cast<T>(bits));
  }
}

void ConvertNumber(rt::Type to, void* dst, rt::Type from, const void* src) {
  const Number n = ReadNumber(from.kind(), src);
  const bool s = Signed(from.kind());
  switch (to.kind()) {
    case K::kInt8:
      return Write<std::int8_t>(dst, n, s);
    case K::kInt16:
      return Write<std::int16_t>(dst, n, s);
    case K::kInt32:
      return Write<std::int32_t>(dst, n, s);
    case K::kInt64:
      return Write<std::int64_t>(dst, n, s);
    case K::kUint8:
      return Write<std::uint8_t>(dst, n, s);
    case K::kUint16:
      return Write<std::uint16_t>(dst, n, s);
    case K::kUint32:
      return Write<std::uint32_t>(dst, n, s);
    case K::kUint64:
      return Write<std::uint64_t>(dst, n, s);
    case K::kFloat32:
      return Write<float>(dst, n, s);
    default:
      return Write<double>(dst, n, s);
  }
}

errors::Error CannotAssign(rt::Type to, rt::Type from) {
  return errors::New(fmt::format("cannot assign {} ({}) to {} ({})", Quote(to.Name()),
                                 rt::KindName(to.kind()), Quote(from.Name()),
                                 rt::KindName(from.kind())));
}

// Values of F's type go in unchanged: the same type, or a type the interface slot takes.
bool Assignable(rt::Type value, rt::Type slot) {
  return slot.kind() == K::kInterface ? value.AssignableTo(slot) : value == slot;
}

void StoreAssignable(rt::Type ft, void* fp, rt::Type vt, const void* vp) {
  if (ft.kind() == K::kInterface)
    reinterpret_cast<rt::Any*>(fp)->Set(vt, vp);
  else
    rt::Assign(ft, fp, vp);
}

// Moves the record at heap (made by New) into the constructed element at dst.
void Adopt(rt::Type t, void* dst, void* heap) {
  rt::Destroy(t, dst);
  rt::Relocate(t, dst, heap);
  rt::Free(heap, t.Size(), t.Align());
}

// Makes the nil interface slot of a polymorphic field hold a new empty record of kind.
void HoldNew(rt::AnyData& a, rt::Type kind, void* record) {
  const rt::Type ptr = rt::PointerTo(kind);
  auto* holder = static_cast<rt::PtrData*>(rt::New(ptr));
  holder->p = record;
  a.type = ptr;
  a.p = holder;
}

// Appends a zero element; a full list grows to hold `expect` elements (when that is more).
void* AppendZero(rt::Type elem, rt::SliceData& s, std::size_t expect = 0) {
  rt::Budget unbounded;
  return rt::SliceAppendZero(elem, s, expect, unbounded);
}

errors::Status AssignValue(rt::Type t, void* target, std::span<const std::uint32_t> path, Value v,
                           std::string_view item);

// The element appended to the list F (of element type E) for a value that is not a list of E.
errors::Status AppendElement(rt::Type ft, void* fp, Value v, std::string_view item) {
  const rt::Type elem = ft.Elem();
  auto& list = *static_cast<rt::SliceData*>(fp);
  const bool poly = elem.kind() == K::kInterface;
  if (!item.empty()) {
    // A new element with the one sub-property the item names; elements are never merged by key.
    const rt::Type kind = poly ? BaseType(elem) : elem;
    if (!kind.valid() || kind.kind() != K::kStruct)
      return errors::Fail(errors::New(fmt::format("cannot set {} of an element of {} ({})",
                                                  Quote(item, kShownTextBytes), Quote(elem.Name()),
                                                  rt::KindName(elem.kind()))));
    const TypeInfo info = NewTypeInfo(kind);
    void* record = rt::New(kind);
    if (auto it = info.props.find(item); it != info.props.end())
      if (auto st = AssignValue(kind, record, it->second, v, ""); !st) {
        rt::Delete(kind, record);
        return st;
      }
    void* slot = AppendZero(elem, list);
    if (poly)
      HoldNew(*static_cast<rt::AnyData*>(slot), kind, record);
    else
      Adopt(kind, slot, record);
    return {};
  }
  // The value itself, as an element of the list's type.
  if (poly && !v.t.AssignableTo(elem)) {
    if (v.t.kind() != K::kStruct || !rt::PointerTo(v.t).AssignableTo(elem))
      return errors::Fail(CannotAssign(elem, v.t));
    HoldNew(*static_cast<rt::AnyData*>(AppendZero(elem, list)), v.t, rt::Clone(v.t, v.p));
    return {};
  }
  if (!Assignable(v.t, elem)) return errors::Fail(CannotAssign(elem, v.t));
  StoreAssignable(elem, AppendZero(elem, list), v.t, v.p);
  return {};
}

// Where the field at path lies in the record of kind t at target: its type and storage. A
// polymorphic slot or a reference on the way that holds no record is given an empty one; one
// that holds a record of no kind the path knows is an error about storing a `value` there.
errors::Result<std::pair<rt::Type, void*>> Reach(rt::Type t, void* target,
                                                 std::span<const std::uint32_t> path,
                                                 rt::Type value) {
  for (;;) {
    if (t.kind() == K::kInterface) {
      // A polymorphic slot: its paths are those of its base kind, which a new slot holds and an
      // older value holds as its first part.
      const rt::Type base = BaseType(t);
      if (!base.valid()) return errors::Fail(CannotAssign(t, value));
      auto& a = *static_cast<rt::AnyData*>(target);
      if (!a.type.valid()) HoldNew(a, base, rt::New(base));
      if (a.type.kind() != K::kPointer || !a.type.Elem().Contains(base))
        return errors::Fail(CannotAssign(base, a.type));
      auto& held = *static_cast<rt::PtrData*>(a.p);
      if (!held.p) held.p = rt::New(a.type.Elem());
      t = base;
      target = held.p;
    }
    if (t.kind() == K::kPointer) {
      auto& held = *static_cast<rt::PtrData*>(target);
      if (!held.p) held.p = rt::New(t.Elem());
      t = t.Elem();
      target = held.p;
    }
    if (t.kind() != K::kStruct || path.empty() || path[0] >= t.NumField()) rt::Raise("need struct");
    const rt::Field f = t.FieldAt(path[0]);
    t = f.type();
    target = static_cast<char*>(target) + f.offset;
    path = path.subspan(1);
    if (path.empty()) return std::pair{t, target};
  }
}

// Stores v (nothing: an invalid type) in the field of type ft at fp; a value that is no list goes
// into a list field as an element (with the one sub-property item names, when it names one).
errors::Status StoreValue(rt::Type ft, void* fp, Value v, std::string_view item) {
  if (!v.t.valid()) {
    rt::Destroy(ft, fp);
    rt::Construct(ft, fp);
    return {};
  }
  if (ft.kind() == K::kPointer) {
    rt::Destroy(ft, fp);
    rt::Construct(ft, fp);
    auto& held = *static_cast<rt::PtrData*>(fp);
    held.p = rt::New(ft.Elem());
    ft = ft.Elem();
    fp = held.p;
  }
  if (ft.kind() == K::kSlice && v.t.kind() != K::kSlice) {
    if (v.t.kind() == K::kPointer) {
      const void* held = static_cast<const rt::PtrData*>(v.p)->p;
      if (!held) return errors::Fail(CannotAssign(ft, v.t));
      v = Value{v.t.Elem(), held};
    }
    // A list record (ArrayOfVirtualDevice) stands for its one list field (VirtualDevice).
    const std::string_view name = v.t.Name();
    if (const auto at = name.find("ArrayOf"); at != std::string_view::npos) {
      const std::string_view member = name.substr(at + 7);
      rt::Field list;
      if (v.t.kind() != K::kStruct || !v.t.FieldByName(member, &list))
        return errors::Fail(
            errors::New(fmt::format("expected {} type to have field {}", name.substr(at), member)));
      v = Value{list.type(), static_cast<const char*>(v.p) + list.offset};
    }
  }
  Held copy;
  if (ft.kind() == K::kInterface) {
    if (!v.t.AssignableTo(ft)) {
      // A record of the slot's family goes in as a reference to a copy of it.
      if (v.t.kind() != K::kStruct || !rt::PointerTo(v.t).AssignableTo(ft))
        return errors::Fail(
            errors::New(fmt::format("type {} doesn't implement {}", v.t.Name(), ft.Name())));
      copy.t = v.t;
      copy.ptr.p = rt::Clone(v.t, v.p);
      v = Value{rt::PointerTo(v.t), &copy.ptr};
    }
  } else if (ft.kind() == K::kStruct && v.t.kind() == K::kPointer) {
    const void* held = static_cast<const rt::PtrData*>(v.p)->p;
    if (!held) return errors::Fail(CannotAssign(ft, v.t));
    v = Value{v.t.Elem(), held};
  }
  if (Assignable(v.t, ft)) {
    StoreAssignable(ft, fp, v.t, v.p);
    return {};
  }
  if (rt::IsNumber(ft.kind()) && rt::IsNumber(v.t.kind())) {
    ConvertNumber(ft, fp, v.t, v.p);
    return {};
  }
  if (ft.kind() == K::kString && v.t.kind() == K::kString) {
    // Texts and enumerations share the layout of a text.
    *static_cast<std::string*>(fp) = *static_cast<const std::string*>(v.p);
    return {};
  }
  if (ft.kind() != K::kSlice) return errors::Fail(CannotAssign(ft, v.t));
  return AppendElement(ft, fp, v, item);
}

errors::Status AssignValue(rt::Type t, void* target, std::span<const std::uint32_t> path, Value v,
                           std::string_view item) {
  auto reached = Reach(t, target, path, v.t);
  if (!reached) return errors::Fail(reached.error());
  return StoreValue(reached->first, reached->second, v, item);
}

// Missing properties a server reports for objects that simply lack them.
bool IgnoreMissingProperty(const types::ManagedObjectReference& ref,
                           const types::MissingProperty& m) {
  if (ref.Type == "ResourcePool") return m.Path == "resourceConfigSpecDetailed";
  if (ref.Type == "VirtualMachine")
    return m.Path == "environmentBrowser" || m.Path == "alarmActionsEnabled";
  return false;
}

// The error of a property whose value, or a member of the list record it holds, is of a type this
// side does not know (a newer server's, or one the server did not name): it cannot be stored
// where the property goes. What values hold deeper inside is left to whoever reads them.
std::optional<errors::Error> UnknownValueError(const types::DynamicProperty& prop) {
  auto error = [&](const rt::UnknownValue& u) {
    return errors::New(fmt::format("property {} holds a value of an unknown type ({})",
                                   Quote(prop.Name, kShownTextBytes), u.Described()));
  };
  if (const rt::UnknownValue* u = rt::HeldUnknown(prop.Val.data())) return error(*u);
  const rt::Type t = prop.Val.type();
  const std::string_view name = t.Name();
  rt::Field list;
  if (t.kind() != K::kStruct || !name.starts_with("ArrayOf") ||
      !t.FieldByName(name.substr(7), &list) || list.type().kind() != K::kSlice ||
      list.type().Elem().kind() != K::kInterface)
    return std::nullopt;
  const auto& members = *reinterpret_cast<const rt::SliceData*>(
      static_cast<const char*>(prop.Val.get()) + list.offset);
  for (std::size_t i = 0; i < members.len; ++i)
    if (const rt::UnknownValue* u =
            rt::HeldUnknown(static_cast<const rt::AnyData*>(members.data)[i]))
      return error(*u);
  return std::nullopt;
}

// The record of one object, held by value in the result.
errors::Result<rt::Any> LoadFromObjectContent(const TypeInfo& info, const types::ObjectContent& o) {
  void* record = rt::New(info.typ);
  rt::Any out;
  out.data() = rt::AnyData{info.typ, record};
  if (auto st = AssignValue(info.typ, record, info.self,
                            Value{rt::TypeOf<types::ManagedObjectReference>(), &o.Obj}, "");
      !st)
    return errors::Fail(st.error());
  Field field;
  for (const auto& prop : o.PropSet) {
    field.FromString(prop.Name);
    auto it = info.props.find(field.Path);
    if (it == info.props.end()) continue;
    if (auto unknown = UnknownValueError(prop)) return errors::Fail(*std::move(unknown));
    if (auto st = AssignValue(info.typ, record, it->second, Value{prop.Val.type(), prop.Val.get()},
                              field.Item);
        !st)
      return errors::Fail(st.error());
  }
  return out;
}

errors::Error CannotLoad(rt::Type record, rt::Type into) {
  return errors::New(fmt::format("cannot load {} into {}", record.String(), into.String()));
}

// Places a loaded record (value type t at p, owned by rec) into the slot of type into: the record
// itself, or its base part of that kind.
errors::Status Place(rt::Any& rec, rt::Type into, void* slot) {
  const rt::Type t = rec.type();
  if (into.kind() == K::kInterface) {
    if (t.AssignableTo(into)) {
      *reinterpret_cast<rt::Any*>(slot) = std::move(rec);
      return {};
    }
    if (!rt::PointerTo(t).AssignableTo(into)) return errors::Fail(CannotLoad(t, into));
    HoldNew(*static_cast<rt::AnyData*>(slot), t, rec.get());
    rec.data() = rt::AnyData{};
    return {};
  }
  if (t == into) {
    Adopt(t, slot, rec.get());
    rec.data() = rt::AnyData{};
    return {};
  }
  // Bases are first members: the part of kind `into` begins where the record does.
  if (!t.Contains(into)) return errors::Fail(CannotLoad(t, into));
  rt::Assign(into, slot, rec.get());
  return {};
}

}  // namespace

TypeInfo NewTypeInfo(rt::Type kind) {
  TypeInfo info;
  info.typ = kind;
  Building building;
  Build(info, kind, "", {}, building);
  return info;
}

errors::Result<std::shared_ptr<const TypeInfo>> TypeInfoForType(std::string_view name) {
  Cache& c = Tables();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.tables.find(name); it != c.tables.end()) return it->second;
  }
  const rt::Type kind = KindByName(name);
  if (!kind.valid())
    return errors::Fail(errors::New(fmt::format("unknown type: {}", ServerText(name))));
  auto built = std::make_shared<const TypeInfo>(NewTypeInfo(kind));
  std::unique_lock lock(c.mu);
  c.tables.insert_or_assign(std::string(name), built);
  return built;
}

errors::Error MissingPropertyError(const types::MissingProperty& m) {
  if (m.Fault.Fault.IsNil())
    return errors::New(fmt::format("property \"{}\" could not be read (no fault given)", m.Path));
  return soap::WrapOxlaFault(m.Fault.Fault);
}

namespace {

// An object as a reply names it: its type and value (the server identity is the same within one
// reply).
using ObjectKey = std::pair<std::string_view, std::string_view>;

struct ObjectKeyHash {
  std::size_t operator()(const ObjectKey& k) const {
    const std::size_t h = std::hash<std::string_view>()(k.first);
    return h ^
           (std::hash<std::string_view>()(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// The first key that comes more than once, in the order of the keys, and how often it comes.
template <class Key, class Hash = std::hash<Key>>
std::pair<std::size_t, std::size_t> FirstRepeated(const std::vector<Key>& keys) {
  std::unordered_map<Key, std::size_t, Hash> count;
  count.reserve(keys.size());
  bool repeated = false;
  for (const Key& k : keys) repeated |= ++count[k] > 1;
  if (repeated)
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (std::size_t n = count[keys[i]]; n > 1) return {i, n};
  return {keys.size(), 0};
}

// "<obj>: <what> <verb> <name> <n> <unit>": name came n times where it may come once.
errors::Status TooMany(const types::ManagedObjectReference& obj, std::string_view what,
                       std::string_view verb, std::string_view name, std::size_t n,
                       std::string_view unit) {
  return errors::Fail(errors::New(fmt::format("{}: {} {} {} {} {}", ServerText(types::String(obj)),
                                              what, verb, ServerText(name), n, unit)));
}

// The first name of names that comes more than once: "<obj>: <what> <verb> <name> <n> <unit>".
errors::Status EachNameOnce(const types::ManagedObjectReference& obj,
                            const std::vector<std::string_view>& names, std::string_view what,
                            std::string_view verb, std::string_view unit) {
  const auto [at, n] = FirstRepeated(names);
  if (n == 0) return {};
  return TooMany(obj, what, verb, names[at], n, unit);
}

// The properties of one object (in what: "the reply"), each once.
template <class Props, class NameOf>
errors::Status EachPropertyOnce(const types::ManagedObjectReference& obj, const Props& props,
                                NameOf name_of, std::string_view what) {
  if (props.size() < 2) return {};
  std::vector<std::string_view> names;
  names.reserve(props.size());
  for (const auto& p : props) names.push_back(name_of(p));
  return EachNameOnce(obj, names, what, "holds", "times");
}

// Whether a change gives its property a value: every operation but the two that take one away
// (an operation this side does not know counts as one that gives).
bool GivesValue(const types::PropertyChange& c) {
  return c.Op.value != types::PropertyChangeOpRemove &&
         c.Op.value != types::PropertyChangeOpIndirectRemove;
}

// The path tables of the record kinds one reading of changes folds into, each built once.
class KindTables {
 public:
  const TypeInfo& Of(rt::Type kind) {
    for (const TypeInfo& t : built_)
      if (t.typ == kind) return t;
    return built_.emplace_back(NewTypeInfo(kind));
  }

 private:
  std::deque<TypeInfo> built_;
};

// The record a value of type t at p is or refers to: its kind and storage; none (an invalid
// kind) for anything else, or for a reference to nothing.
std::pair<rt::Type, void*> RecordOf(rt::Type t, void* p) {
  if (t.kind() == K::kInterface) {
    const auto& a = *static_cast<rt::AnyData*>(p);
    t = a.type;
    p = a.p;
  }
  if (t.kind() == K::kPointer) {
    p = p ? static_cast<rt::PtrData*>(p)->p : nullptr;
    t = t.Elem();
  }
  if (!p || t.kind() != K::kStruct) return {rt::Type(), nullptr};
  return {t, p};
}

// What Reach would find along path without making anything: the field's type, and its storage
// when every record on the way is there (null when one is not, and Reach would make it). An
// invalid type where Reach fails: a polymorphic slot holding a record of no kind the path knows.
std::pair<rt::Type, void*> Probe(rt::Type t, void* target, std::span<const std::uint32_t> path) {
  for (;;) {
    if (t.kind() == K::kInterface) {
      const rt::Type base = BaseType(t);
      if (!base.valid()) return {rt::Type(), nullptr};
      if (target) {
        const auto& a = *static_cast<rt::AnyData*>(target);
        if (a.type.valid() && (a.type.kind() != K::kPointer || !a.type.Elem().Contains(base)))
          return {rt::Type(), nullptr};
        target = a.type.valid() ? static_cast<rt::PtrData*>(a.p)->p : nullptr;
      }
      t = base;
    }
    if (t.kind() == K::kPointer) {
      if (target) target = static_cast<rt::PtrData*>(target)->p;
      t = t.Elem();
    }
    if (t.kind() != K::kStruct || path.empty() || path[0] >= t.NumField()) rt::Raise("need struct");
    const rt::Field f = t.FieldAt(path[0]);
    t = f.type();
    if (target) target = static_cast<char*>(target) + f.offset;
    path = path.subspan(1);
    if (path.empty()) return {t, target};
  }
}

// A key of a list element as one text: numbers and texts apart ("#4000", "$a.b").
std::string KeyText(const decltype(Field::Key)& key) {
  if (const auto* text = std::get_if<std::string>(&key)) return "$" + *text;
  return "#" + std::to_string(std::get<std::int32_t>(key));
}

// The key of the record of kind t at p, its "key" field, as KeyText gives it; none for a record
// without one.
std::optional<std::string> KeyOf(KindTables& tables, rt::Type t, void* p) {
  const TypeInfo& info = tables.Of(t);
  const auto it = info.props.find("key");
  if (it == info.props.end()) return std::nullopt;
  auto [ft, fp] = Probe(t, p, it->second);
  if (!fp) return std::nullopt;
  if (ft.kind() == K::kString) return "$" + *static_cast<const std::string*>(fp);
  if (!rt::IsNumber(ft.kind())) return std::nullopt;
  const Number n = ReadNumber(ft.kind(), fp);
  if (n.is_real) return std::nullopt;
  return "#" + (Signed(ft.kind()) ? std::to_string(static_cast<std::int64_t>(n.bits))
                                  : std::to_string(n.bits));
}

// A list that keyed changes go into: its elements by key, and those taken out, which leave the
// list when the reading of changes is done (Close), so that each change costs about the same
// however long the list.
struct KeyedList {
  rt::Type elem;
  rt::SliceData* list;
  std::unordered_map<std::string, std::size_t> at;
  std::vector<char> gone;
  std::size_t gone_count = 0;

  // The element of a key, or none.
  void* Find(const std::string& key) const {
    const auto it = at.find(key);
    return it == at.end() ? nullptr : rt::SliceAt(elem, *list, it->second);
  }
  void Remove(const std::string& key) {
    const auto it = at.find(key);
    if (it == at.end()) return;
    gone[it->second] = 1;
    ++gone_count;
    at.erase(it);
  }
  // Moves the element at from (unconstructed afterwards) into the place of the key's element, or
  // after the last one.
  void Put(const std::string& key, void* from) {
    if (void* old = Find(key)) {
      rt::Destroy(elem, old);
      rt::Relocate(elem, old, from);
      return;
    }
    void* slot = AppendZero(elem, *list);
    rt::Destroy(elem, slot);
    rt::Relocate(elem, slot, from);
    at[key] = list->len - 1;
    gone.push_back(0);
  }
  // The elements taken out leave the list; the others keep their order.
  void Close() {
    if (gone_count == 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list->len; ++i) {
      void* p = rt::SliceAt(elem, *list, i);
      if (gone[i]) {
        rt::Destroy(elem, p);
        continue;
      }
      // The place of an element kept is empty storage: taken out or moved on.
      if (kept != i) rt::Relocate(elem, rt::SliceAt(elem, *list, kept), p);
      ++kept;
    }
    for (std::size_t i = kept; i < list->len; ++i) rt::Construct(elem, rt::SliceAt(elem, *list, i));
    rt::SliceResize(elem, *list, kept);
    gone.assign(kept, 0);
    gone_count = 0;
  }
};

// Folds changes into the values they lie under, for one reading of an object's changes.
class ChangeFolder {
 public:
  ~ChangeFolder() { Close(); }

  // Stores the change c of a property under the one whose value v holds (rest: c's name past
  // that one's, ".state" or "[4000].backing") into v, so that v holds what the object holds after
  // both: c's value at rest, or nothing there for a removal. A keyed element is found by its key
  // field: a value replaces it (or is added when there is none), a removal takes it out, and an
  // item is stored in it. False, with v unchanged, where v has no such place: it is no record or
  // list, its kind has no such path, no element has the key an item names, or the value does
  // not fit.
  bool Fold(rt::Any& v, std::string_view rest, const types::PropertyChange& c) {
    // A value of a type this side does not know has no parts to store into, nor is one stored.
    if (rt::HeldUnknown(c.Val.data()) || rt::HeldUnknown(v.data())) return false;
    if (rest.starts_with('.')) rest.remove_prefix(1);
    Field field;
    if (!field.FromString(rest)) return false;
    const Value value = GivesValue(c) ? Value{c.Val.type(), c.Val.get()} : Value{};
    if (std::holds_alternative<std::monostate>(field.Key)) {
      // A value that replaces a part of v may replace a list being changed by key.
      Close();
      const auto [kind, record] = RecordOf(v.type(), v.get());
      return kind.valid() && Store(kind, record, field.Path, value);
    }
    KeyedList* list = ListOf(v, field.Path, value.t.valid() && field.Item.empty());
    if (!list) return !value.t.valid() && field.Item.empty() && Reachable(v, field.Path);
    const std::string key = KeyText(field.Key);
    if (!field.Item.empty()) {
      void* slot = list->Find(key);
      if (!slot) return false;
      const auto [kind, record] =
          list->elem.kind() == K::kInterface ? RecordOf(list->elem, slot) : std::pair{list->elem, slot};
      return kind.valid() && Store(kind, record, field.Item, value);
    }
    if (!value.t.valid()) {
      list->Remove(key);
      return true;
    }
    // The new element is made apart, so that a value that does not fit changes nothing.
    rt::SliceData made;
    if (!AppendElement(rt::SliceOf(list->elem), &made, value, "")) {
      rt::Destroy(rt::SliceOf(list->elem), &made);
      return false;
    }
    list->Put(key, rt::SliceAt(list->elem, made, 0));
    rt::Construct(list->elem, rt::SliceAt(list->elem, made, 0));
    rt::Destroy(rt::SliceOf(list->elem), &made);
    return true;
  }

  // The lists changed by key are done with.
  void Close() {
    for (KeyedList& l : lists_) l.Close();
    lists_.clear();
  }

 private:
  // Stores value at the path of the record of kind t at p: the field's new value is made apart
  // and put in place only when it fits; a removal under a record that is not there removes
  // nothing and makes nothing.
  bool Store(rt::Type t, void* p, std::string_view path, Value value) {
    const TypeInfo& info = tables_.Of(t);
    const auto it = info.props.find(path);
    if (it == info.props.end()) return false;
    const auto [ft, fp] = Probe(t, p, it->second);
    if (!ft.valid()) return false;
    if (!value.t.valid()) {
      if (fp) {
        rt::Destroy(ft, fp);
        rt::Construct(ft, fp);
      }
      return true;
    }
    void* made = rt::New(ft);
    if (!StoreValue(ft, made, value, "")) {
      rt::Delete(ft, made);
      return false;
    }
    auto reached = Reach(t, p, it->second, value.t);
    if (!reached) {
      rt::Delete(ft, made);
      return false;
    }
    Adopt(ft, reached->second, made);
    return true;
  }

  // Whether the path of a keyed name leads to a list that v's records do not hold yet.
  bool Reachable(rt::Any& v, std::string_view path) {
    if (path.empty()) return false;
    const auto [kind, record] = RecordOf(v.type(), v.get());
    if (!kind.valid()) return false;
    const TypeInfo& info = tables_.Of(kind);
    const auto it = info.props.find(path);
    if (it == info.props.end()) return false;
    const auto [ft, fp] = Probe(kind, record, it->second);
    return ft.valid() && ft.kind() == K::kSlice && !fp;
  }

  // The list v holds at path (v itself for an empty path, or the list of a list record), indexed
  // by key; none where v holds no list there. A list the records on the way do not hold yet is
  // made only when make says so.
  KeyedList* ListOf(rt::Any& v, std::string_view path, bool make) {
    rt::Type elem;
    rt::SliceData* list = nullptr;
    if (path.empty()) {
      const rt::Type t = v.type();
      const std::string_view name = t.Name();
      rt::Field member;
      if (t.kind() == K::kSlice) {
        elem = t.Elem();
        list = static_cast<rt::SliceData*>(v.get());
      } else if (t.kind() == K::kStruct && name.starts_with("ArrayOf") &&
                 t.FieldByName(name.substr(7), &member) && member.type().kind() == K::kSlice) {
        elem = member.type().Elem();
        list = reinterpret_cast<rt::SliceData*>(static_cast<char*>(v.get()) + member.offset);
      }
    } else if (const auto [kind, record] = RecordOf(v.type(), v.get()); kind.valid()) {
      const TypeInfo& info = tables_.Of(kind);
      if (const auto it = info.props.find(path); it != info.props.end()) {
        auto [ft, fp] = Probe(kind, record, it->second);
        if (ft.valid() && ft.kind() == K::kSlice && (fp || make)) {
          if (!fp) {
            auto reached = Reach(kind, record, it->second, ft);
            if (!reached) return nullptr;
            fp = reached->second;
          }
          elem = ft.Elem();
          list = static_cast<rt::SliceData*>(fp);
        }
      }
    }
    if (!list) return nullptr;
    for (KeyedList& l : lists_)
      if (l.list == list) return &l;
    const bool poly = elem.kind() == K::kInterface;
    if (poly ? !BaseType(elem).valid() : elem.kind() != K::kStruct) return nullptr;
    KeyedList& l = lists_.emplace_back(KeyedList{elem, list, {}, std::vector<char>(list->len), 0});
    for (std::size_t i = 0; i < list->len; ++i) {
      void* slot = rt::SliceAt(elem, *list, i);
      const auto [kind, record] = poly ? RecordOf(elem, slot) : std::pair{elem, slot};
      if (!kind.valid()) continue;
      if (auto key = KeyOf(tables_, kind, record)) l.at.try_emplace(std::move(*key), i);
    }
    return &l;
  }

  KindTables tables_;
  std::deque<KeyedList> lists_;
};

// Whether name lies under prefix: prefix is followed in it by a "." or a "[" of the name's own,
// not one inside a key in brackets. summary.runtime.powerState lies under summary.runtime (and
// summary), config.hardware.device[4000].backing under config.hardware.device[4000] and
// config.hardware.device; summary.runtimeX lies under no summary.runtime.
bool Under(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  if (const char next = name[prefix.size()]; next != '.' && next != '[') return false;
  // A key ends at its first "]", as Field reads it.
  bool in_key = false;
  for (const char c : prefix) in_key = in_key ? c != ']' : c == '[';
  return !in_key;
}

// An order of names in which the names under a name follow it with no other between: "." and "["
// come before every other byte, so that summary.runtime! cannot fall between summary.runtime and
// summary.runtime.powerState.
bool PathLess(std::string_view a, std::string_view b) {
  const auto rank = [](char c) -> unsigned {
    return c == '.' ? 0 : c == '[' ? 1 : static_cast<unsigned char>(c) + 2U;
  };
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (y == b.end()) return false;
  return x == a.end() || rank(*x) < rank(*y);
}

// The names of one object's changes as a tree: each name once, below the nearest of the others it
// lies under. A value of a name is one of every name under it, and a removal takes those away too.
struct PathTree {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> node;     ///< of each change
  std::vector<std::uint32_t> parent;   ///< of each node: the nearest it lies under, or kNone
  std::vector<std::string_view> name;  ///< of each node
};

// In the order of PathLess, the names a name lies under stand in the chain of those before it, so
// that each name is placed with few comparisons of its own bytes: no name is compared with every
// other.
PathTree TreeOf(const ObjectChanges& o) {
  const std::size_t n = o.changes.size();
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return PathLess(o.changes[a]->Name, o.changes[b]->Name);
  });
  PathTree t;
  t.node.resize(n);
  std::vector<std::uint32_t> chain;  // the last node placed and those it lies under
  for (const std::uint32_t i : order) {
    const std::string_view name = o.changes[i]->Name;
    if (!t.name.empty() && t.name.back() == name) {
      t.node[i] = static_cast<std::uint32_t>(t.name.size() - 1);
      continue;
    }
    while (!chain.empty() && !Under(name, t.name[chain.back()])) chain.pop_back();
    const auto at = static_cast<std::uint32_t>(t.name.size());
    t.node[i] = at;
    t.parent.push_back(chain.empty() ? PathTree::kNone : chain.back());
    t.name.push_back(name);
    chain.push_back(at);
  }
  return t;
}

// The changes of one object, taken in their order, give each property one value at most: for each
// name, the values of it and of the names it lies under since the last removal of any of them.
// Two such values (powerState Off, then summary.runtime of a power state, say) leave the reader
// to pick one. Of several such names, the one whose first ambiguous value comes first is named
// (of two that the same value starts, the one whose second comes first), with the values of its
// run from there.
errors::Status EachValueOnce(const ObjectChanges& o) {
  const std::size_t n = o.changes.size();
  if (n < 2) return {};
  const PathTree t = TreeOf(o);
  constexpr std::uint32_t kNone = PathTree::kNone;
  // The two values of the first ambiguity (in the order of the first, then of the second), and
  // the name whose values they are.
  std::size_t first = n, second = n;
  std::uint32_t of = kNone;
  const auto take = [&](std::size_t a, std::size_t b, std::uint32_t at) {
    if (a < first || (a == first && b < second)) std::tie(first, second, of) = std::tie(a, b, at);
  };
  const std::size_t nodes = t.name.size();
  {
    // A value after a value of the name or of one it lies under, with no removal of either
    // between. The latest change of each node, by position plus one (0: none yet).
    std::vector<std::size_t> value(nodes), removal(nodes);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t at = t.node[i];
      if (!GivesValue(*o.changes[i])) {
        removal[at] = i + 1;
        continue;
      }
      std::size_t last_value = 0, last_removal = 0;
      for (std::uint32_t x = at; x != kNone; x = t.parent[x]) {
        last_value = std::max(last_value, value[x]);
        last_removal = std::max(last_removal, removal[x]);
      }
      if (last_value > last_removal) take(last_value - 1, i, at);
      value[at] = i + 1;
    }
  }
  {
    // A value of a name followed by one of a name it lies under, with no removal of either
    // between. The next change of each node, by position (n: none).
    std::vector<std::size_t> value(nodes, n), removal(nodes, n);
    for (std::size_t i = n; i-- > 0;) {
      const std::uint32_t at = t.node[i];
      if (!GivesValue(*o.changes[i])) {
        removal[at] = i;
        continue;
      }
      std::size_t next_value = n, next_removal = removal[at];
      for (std::uint32_t x = t.parent[at]; x != kNone; x = t.parent[x]) {
        next_value = std::min(next_value, value[x]);
        next_removal = std::min(next_removal, removal[x]);
      }
      if (next_value < next_removal) take(i, next_value, at);
      value[at] = i;
    }
  }
  if (of == kNone) return {};
  // The values of the name's run: from the first of the ambiguity to the next removal.
  std::vector<bool> over(nodes);
  for (std::uint32_t x = of; x != kNone; x = t.parent[x]) over[x] = true;
  std::size_t values = 0;
  for (std::size_t i = first; i < n; ++i) {
    if (!over[t.node[i]]) continue;
    if (!GivesValue(*o.changes[i])) break;
    ++values;
  }
  return TooMany(*o.obj, "the update", "gives", t.name[of], values, "values");
}

// The objects of one list (in what), each once, and each with its properties once.
template <class Objects, class Check>
errors::Status EachObjectOnce(const Objects& objects, std::string_view what, Check check) {
  std::vector<ObjectKey> keys;
  keys.reserve(objects.size());
  for (const auto& o : objects) keys.emplace_back(o.Obj.Type, o.Obj.Value);
  if (const auto [at, n] = FirstRepeated<ObjectKey, ObjectKeyHash>(keys); n != 0)
    return errors::Fail(errors::New(fmt::format(
        "{}: {} holds the object {} times", ServerText(types::String(objects[at].Obj)), what, n)));
  for (const auto& o : objects)
    if (auto st = check(o); !st) return st;
  return {};
}

}  // namespace

errors::Status CheckProperties(const types::ObjectContent& o) {
  return EachPropertyOnce(
      o.Obj, o.PropSet, [](const types::DynamicProperty& p) -> std::string_view { return p.Name; },
      "the reply");
}

errors::Status CheckObjects(const rt::List<types::ObjectContent>& objects) {
  return EachObjectOnce(objects, "the reply", CheckProperties);
}

errors::Status CheckChanges(const types::ObjectUpdate& u) {
  ObjectChanges o{&u.Obj, {}};
  o.changes.reserve(u.ChangeSet.size());
  for (const types::PropertyChange& c : u.ChangeSet) o.changes.push_back(&c);
  return EachValueOnce(o);
}

std::vector<ObjectChanges> ChangesByObject(const rt::List<types::ObjectUpdate>& updates) {
  std::vector<ObjectChanges> out;
  std::unordered_map<ObjectKey, std::size_t, ObjectKeyHash> at;
  for (const types::ObjectUpdate& u : updates) {
    auto [it, fresh] = at.try_emplace(ObjectKey(u.Obj.Type, u.Obj.Value), out.size());
    if (fresh) out.push_back(ObjectChanges{&u.Obj, {}});
    auto& changes = out[it->second].changes;
    for (const types::PropertyChange& c : u.ChangeSet) changes.push_back(&c);
  }
  return out;
}

errors::Status CheckUpdates(const rt::List<types::ObjectUpdate>& updates) {
  // An object that leaves the filter and enters it again comes twice: only a property given twice
  // across its updates is ambiguous.
  for (const ObjectChanges& o : ChangesByObject(updates))
    if (auto st = EachValueOnce(o); !st) return st;
  return {};
}

rt::List<types::PropertyChange> Settled(const ObjectChanges& o) {
  rt::List<types::PropertyChange> out;
  const std::size_t n = o.changes.size();
  if (n < 2) {
    for (const types::PropertyChange* c : o.changes) out.push_back(*c);
    return out;
  }
  // A change is undone by a later one of its name or of a name it lies under. What stands of a
  // name is its last change.
  const PathTree t = TreeOf(o);
  constexpr std::uint32_t kNone = PathTree::kNone;
  std::vector<char> changed_later(t.name.size()), stands(n);
  std::vector<std::size_t> standing(t.name.size(), n);
  for (std::size_t i = n; i-- > 0;) {
    bool undone = false;
    for (std::uint32_t x = t.node[i]; x != kNone && !undone; x = t.parent[x])
      undone = changed_later[x];
    stands[i] = !undone;
    if (!undone) standing[t.node[i]] = i;
    changed_later[t.node[i]] = true;
  }
  // A change that stands under a value that stands came after it: it goes into the highest such
  // value, so that a reader of that value reads what the object holds after both.
  std::vector<std::size_t> into(n, n);
  bool folds = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!stands[i]) continue;
    for (std::uint32_t x = t.parent[t.node[i]]; x != kNone; x = t.parent[x])
      if (const std::size_t s = standing[x]; s < n && GivesValue(*o.changes[s])) into[i] = s;
    folds |= into[i] < n;
  }
  std::unordered_map<std::size_t, types::PropertyChange> folded;
  if (folds) {
    ChangeFolder folder;
    for (std::size_t i = 0; i < n; ++i) {
      if (!stands[i] || into[i] == n) continue;
      const types::PropertyChange& above = *o.changes[into[i]];
      auto [it, fresh] = folded.try_emplace(into[i], above);
      // What cannot go into the value (a path its kind does not have) stays beside it.
      if (folder.Fold(it->second.Val, std::string_view(o.changes[i]->Name).substr(above.Name.size()),
                      *o.changes[i]))
        stands[i] = false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!stands[i]) continue;
    if (auto it = folded.find(i); it != folded.end())
      out.push_back(std::move(it->second));
    else
      out.push_back(*o.changes[i]);
  }
  return out;
}

namespace {

// ObjectContentToType of an object whose properties are known to come once each.
errors::Result<rt::Any> CheckedContentToType(const types::ObjectContent& o,
                                             std::initializer_list<bool> flags = {}) {
  for (const auto& missing : o.MissingSet)
    if (!IgnoreMissingProperty(o.Obj, missing)) return errors::Fail(MissingPropertyError(missing));
  auto info = TypeInfoForType(o.Obj.Type);
  if (!info) return errors::Fail(info.error());
  auto rec = LoadFromObjectContent(**info, o);
  if (!rec) return rec;
  if (flags.size() == 1 && *flags.begin()) {
    rt::Any ptr;
    HoldNew(ptr.data(), rec->type(), rec->get());
    rec->data() = rt::AnyData{};
    return ptr;
  }
  return rec;
}

}  // namespace

errors::Result<rt::Any> ObjectContentToType(const types::ObjectContent& o,
                                            std::initializer_list<bool> flags) {
  if (auto st = CheckProperties(o); !st) return errors::Fail(st.error());
  return CheckedContentToType(o, flags);
}

errors::Status LoadObjectContent(const rt::List<types::ObjectContent>& objects, rt::Type dst_type,
                                 void* dst) {
  if (dst_type.kind() != K::kPointer) rt::Raise("need pointer");
  void* into = dst ? static_cast<rt::PtrData*>(dst)->p : nullptr;
  if (!into) rt::Raise("cannot set dst");
  const rt::Type t = dst_type.Elem();
  if (t.kind() == K::kSlice) {
    if (auto st = CheckObjects(objects); !st) return st;
    const rt::Type elem = t.Elem();
    auto& list = *static_cast<rt::SliceData*>(into);
    // A load that fails leaves the list as it was: the records of the objects before the one
    // that failed go too, so that nobody takes part of a reply for all of it.
    const std::size_t before = list.len;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      // CheckObjects has checked each object's properties.
      auto rec = CheckedContentToType(objects[i]);
      if (!rec) {
        rt::SliceResize(elem, list, before);
        return errors::Fail(rec.error());
      }
      const std::size_t n = list.len;
      // The list grows once to take every object.
      if (auto st = Place(*rec, elem, AppendZero(elem, list, n + objects.size() - i)); !st) {
        rt::SliceResize(elem, list, before);
        return st;
      }
    }
    return {};
  }
  if (t.kind() == K::kStruct) {
    if (objects.empty()) return {};
    if (objects.size() > 1) return errors::Fail(errors::New("more than 1 result"));
    auto rec = ObjectContentToType(objects[0]);
    if (!rec) return errors::Fail(rec.error());
    return Place(*rec, t, into);
  }
  rt::Raise("unexpected type");
}

}  // namespace stratolink::oxla25::mo

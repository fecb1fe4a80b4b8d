#pragma once
// For tests that walk the whole registry: its records once each, the records of each record's
// family, values filled through the type tables alone, and the first member at which two values
// differ.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/rtype/names.h"
#include "platform/rtype/type.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/registry.h"

namespace stratolink::oxla25::types::typestest {

namespace rt = ::platform::rtype;

/// An owned value of a type known only at run time.
class Value {
 public:
  explicit Value(rt::Type t) : t_(t), p_(rt::New(t)) {}
  Value(rt::Type t, const void* src) : t_(t), p_(rt::Clone(t, src)) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { rt::Delete(t_, p_); }
  void* get() const { return p_; }

 private:
  rt::Type t_;
  void* p_;
};

using TypeKey = std::pair<const void*, std::uint32_t>;
inline TypeKey KeyOf(rt::Type t) { return {t.package(), t.index()}; }

/// The registry's records and what their members can hold.
struct Records {
  /// Every registered record once (a record registered under several names counts once), in
  /// the byte order of the first name that gives it, with that name.
  std::vector<rt::Type> all;
  std::vector<std::string> names;
  /// The records of `all` that the registry holds under their own type name, which both codecs
  /// write for a value in a slot: the others (lower-case API names) cannot be read back from one.
  std::vector<rt::Type> named;
  bool Named(rt::Type t) const { return std::find(named.begin(), named.end(), t) != named.end(); }
  /// The enumerations and named texts of the registry held under their own type name, once each.
  std::vector<rt::Type> texts;
  /// For a record X: X and every record of `named` holding X through its chain of embedded first
  /// members, in the order of `all`.
  std::map<TypeKey, std::vector<rt::Type>> families;

  const std::vector<rt::Type>& Family(rt::Type x) const {
    static const std::vector<rt::Type> none;
    auto it = families.find(KeyOf(x));
    return it == families.end() ? none : it->second;
  }
};

inline const Records& Registry() {
  static const Records records = [] {
    Records r;
    std::set<TypeKey> seen;
    const rt::NameTables& tables = kNameTables;
    for (std::uint32_t i = 0; i < tables.nnames; ++i) {
      rt::Type t;
      std::string_view name = rt::NameAt(tables, i, &t);
      if (!seen.insert(KeyOf(t)).second) continue;
      auto [own, found] = TypeFunc()(t.Name());
      const bool named = found && own == t;
      if (t.kind() == rt::Kind::kString && named) r.texts.push_back(t);
      if (t.kind() != rt::Kind::kStruct) continue;
      r.all.push_back(t);
      r.names.emplace_back(name);
      if (!named) continue;
      r.named.push_back(t);
      for (rt::Type x = t; x.valid(); x = x.Base()) r.families[KeyOf(x)].push_back(t);
    }
    return r;
  }();
  return records;
}

/// How a Filler fills.
struct FillOptions {
  /// A record inside this many records, or inside one of its own type, is not made: the optional
  /// value, list or slot that would hold it stays empty, so every value is finite.
  int max_depth = 3;
  std::size_t list_length = 2;
  /// A slot of Base<X> holds X itself and a slot of any value a 32-bit number, instead of the
  /// records of X's family and values of every kind in turn.
  bool slots_hold_their_own_type = false;
};

/// Fills values through their type tables: every member set, each scalar to a value of its own
/// (texts with characters both codecs escape, numbers, truth values true, points in time with an
/// offset east of UTC), lists, optional values present, a slot of Base<X> holding a registered
/// record of X's family other than X where there is one, a slot of any value holding in turn a
/// registered record, a registered enumeration, a 32-bit number, a text and a point in time.
class Filler {
 public:
  explicit Filler(FillOptions options = {}) : options_(options) {}

  void Fill(rt::Type t, void* v) {
    path_.clear();
    Value(t, v);
  }

 private:
  static bool IsByteList(rt::Type t) { return t.kind() == rt::Kind::kSlice && t.Elem() == rt::Uint8(); }
  static bool IsRecord(rt::Type t) { return t.kind() == rt::Kind::kStruct && t != rt::TimeType(); }

  // Whether a new record of type r may be made here.
  bool Open(rt::Type r) const {
    return static_cast<int>(path_.size()) < options_.max_depth && std::find(path_.begin(), path_.end(), r) == path_.end();
  }

  // The records a slot of Base<X> (t) may hold here, or empty.
  std::vector<rt::Type> Candidates(rt::Type t) const {
    if (options_.slots_hold_their_own_type) {
      if (Open(t.InterfaceRecord())) return {t.InterfaceRecord()};
      return {};
    }
    const auto& family = Registry().Family(t.InterfaceRecord());
    std::vector<rt::Type> out;
    for (rt::Type r : family)
      if ((r != t.InterfaceRecord() || family.size() == 1) && Open(r)) out.push_back(r);
    return out;
  }

  // Whether a value of t can be made here (a container of it is left empty otherwise).
  bool CanMake(rt::Type t) const {
    switch (t.kind()) {
      case rt::Kind::kPointer:
      case rt::Kind::kSlice:
        return CanMake(t.Elem());
      case rt::Kind::kInterface:
        return !t.InterfaceRecord().valid() || !Candidates(t).empty();
      case rt::Kind::kStruct:
        return !IsRecord(t) || Open(t);
      default:
        return true;
    }
  }

  void Value(rt::Type t, void* v) {
    const std::size_t n = ++n_;
    switch (t.kind()) {
      case rt::Kind::kBool:
        *static_cast<bool*>(v) = true;
        return;
      case rt::Kind::kInt8:
        *static_cast<std::int8_t*>(v) = static_cast<std::int8_t>(-1 - static_cast<int>(n % 100));
        return;
      case rt::Kind::kInt16:
        *static_cast<std::int16_t*>(v) = static_cast<std::int16_t>(-300 - static_cast<int>(n % 1000));
        return;
      case rt::Kind::kInt32:
        *static_cast<std::int32_t*>(v) = static_cast<std::int32_t>(70000 + n);
        return;
      case rt::Kind::kInt64:
        *static_cast<std::int64_t*>(v) = -(std::int64_t{1} << 40) - static_cast<std::int64_t>(n);
        return;
      case rt::Kind::kUint8:
        *static_cast<std::uint8_t*>(v) = static_cast<std::uint8_t>(128 + n % 128);
        return;
      case rt::Kind::kUint16:
        *static_cast<std::uint16_t*>(v) = static_cast<std::uint16_t>(40000 + n % 1000);
        return;
      case rt::Kind::kUint32:
        *static_cast<std::uint32_t*>(v) = static_cast<std::uint32_t>(3000000000u + n);
        return;
      case rt::Kind::kUint64:
        *static_cast<std::uint64_t*>(v) = (std::uint64_t{1} << 63) + n;
        return;
      case rt::Kind::kFloat32:
        *static_cast<float*>(v) = 0.5f + static_cast<float>(n % 1000);
        return;
      case rt::Kind::kFloat64:
        *static_cast<double*>(v) = -0.125 - static_cast<double>(n) * 1e6;
        return;
      case rt::Kind::kString:
        // Characters that both codecs escape, and one outside ASCII.
        *static_cast<std::string*>(v) = fmt::format("t{} <&>\"' \xc3\xa9", n);
        return;
      case rt::Kind::kSlice: {
        auto& s = *static_cast<rt::SliceData*>(v);
        if (IsByteList(t)) {
          // Byte lists travel as text in XML: printable UTF-8.
          std::string text = fmt::format("b{}-\xe2\x82\xac", n);
          rt::SliceResize(t.Elem(), s, text.size());
          std::memcpy(s.data, text.data(), text.size());
          return;
        }
        if (!CanMake(t.Elem())) return;
        rt::SliceResize(t.Elem(), s, options_.list_length);
        for (std::size_t i = 0; i < options_.list_length; ++i) Value(t.Elem(), rt::SliceAt(t.Elem(), s, i));
        return;
      }
      case rt::Kind::kPointer:
        if (!CanMake(t.Elem())) return;
        static_cast<rt::PtrData*>(v)->p = Made(t.Elem());
        return;
      case rt::Kind::kInterface:
        Slot(t, *static_cast<rt::AnyData*>(v), n);
        return;
      case rt::Kind::kStruct:
        if (t == rt::TimeType()) {
          // 2024-06-01T12:34:56.25+05:30
          *static_cast<rt::Time*>(v) = rt::Time{63853000000 + static_cast<std::int64_t>(n), 250000000, 19800};
          return;
        }
        path_.push_back(t);
        Members(t, v);
        path_.pop_back();
        return;
      default:
        return;  // no maps or fixed arrays in the API's records
    }
  }

  void Members(rt::Type t, void* v) {
    for (std::size_t i = 0; i < t.NumField(); ++i) {
      rt::Field f = t.FieldAt(i);
      void* at = static_cast<char*>(v) + f.offset;
      if (f.embedded)
        Members(f.type(), at);  // the base is part of this record
      else if (f.name != "XMLName")  // the element's own name, fixed by the record
        Value(f.type(), at);
    }
  }

  void* Made(rt::Type t) {
    void* p = rt::New(t);
    Value(t, p);
    return p;
  }

  void Slot(rt::Type t, rt::AnyData& d, std::size_t n) {
    const Records& reg = Registry();
    if (t.InterfaceRecord().valid()) {
      // Base<X>: a reference to a record of X's family, X itself only when nothing extends it.
      auto open = Candidates(t);
      if (open.empty()) return;
      rt::Type r = open[n % open.size()];
      d.type = rt::PointerTo(r);
      d.p = rt::New(d.type);
      static_cast<rt::PtrData*>(d.p)->p = Made(r);
      return;
    }
    // Any value: the value itself, of a registered record, an enumeration or a primitive.
    rt::Type r = reg.named[(n / 5) % reg.named.size()];
    switch (options_.slots_hold_their_own_type ? 2 : n % 5) {
      case 0:
        d.type = Open(r) ? r : rt::Int64();
        break;
      case 1:
        d.type = reg.texts[(n / 5) % reg.texts.size()];
        break;
      case 2:
        d.type = rt::Int32();
        break;
      case 3:
        d.type = rt::String();
        break;
      default:
        d.type = rt::TimeType();
        break;
    }
    d.p = Made(d.type);
  }

  FillOptions options_;
  std::size_t n_ = 0;
  std::vector<rt::Type> path_;
};

/// Calls fn with every member of the value at v (of type t), at any depth (through records,
/// lists, optional values and slots), and the member's storage.
inline void EachMember(rt::Type t, void* v, const std::function<void(const rt::Field&, void*)>& fn) {
  switch (t.kind()) {
    case rt::Kind::kStruct:
      if (t.Flags() & rt::kOpaque) return;
      for (std::size_t i = 0; i < t.NumField(); ++i) {
        rt::Field f = t.FieldAt(i);
        void* at = static_cast<char*>(v) + f.offset;
        fn(f, at);
        EachMember(f.type(), at, fn);
      }
      return;
    case rt::Kind::kSlice: {
      auto& s = *static_cast<rt::SliceData*>(v);
      for (std::size_t i = 0; i < s.len; ++i) EachMember(t.Elem(), rt::SliceAt(t.Elem(), s, i), fn);
      return;
    }
    case rt::Kind::kPointer:
      if (void* p = static_cast<rt::PtrData*>(v)->p) EachMember(t.Elem(), p, fn);
      return;
    case rt::Kind::kInterface: {
      auto& d = *static_cast<rt::AnyData*>(v);
      if (d.type.valid()) EachMember(d.type, d.p, fn);
      return;
    }
    default:
      return;
  }
}

/// What the JSON form carries: the members that have no JSON key (the target object of a method
/// record) are reset.
inline void ClearMembersOutOfJSON(rt::Type t, void* v) {
  EachMember(t, v, [](const rt::Field& f, void* at) {
    if (f.Tag("json") != "-") return;
    rt::Destroy(f.type(), at);
    rt::Construct(f.type(), at);
  });
}

namespace detail {

inline std::string Text(rt::Type t, const void* v) {
  switch (t.kind()) {
    case rt::Kind::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case rt::Kind::kInt8:
      return std::to_string(*static_cast<const std::int8_t*>(v));
    case rt::Kind::kInt16:
      return std::to_string(*static_cast<const std::int16_t*>(v));
    case rt::Kind::kInt32:
      return std::to_string(*static_cast<const std::int32_t*>(v));
    case rt::Kind::kInt64:
      return std::to_string(*static_cast<const std::int64_t*>(v));
    case rt::Kind::kUint8:
      return std::to_string(*static_cast<const std::uint8_t*>(v));
    case rt::Kind::kFloat32:
      return fmt::format("{}", *static_cast<const float*>(v));
    case rt::Kind::kFloat64:
      return fmt::format("{}", *static_cast<const double*>(v));
    case rt::Kind::kString:
      return fmt::format("\"{}\"", *static_cast<const std::string*>(v));
    default:
      if (t == rt::TimeType()) {
        const auto& tm = *static_cast<const rt::Time*>(v);
        return fmt::format("time{{{}, {}, {}}}", tm.sec, tm.nsec, tm.offset);
      }
      return "(" + t.String() + ")";
  }
}

inline std::string Difference(rt::Type t, const void* a, const void* b, const std::string& path) {
  if (rt::Equal(t, a, b)) return {};
  switch (t.kind()) {
    case rt::Kind::kStruct: {
      if (t.Flags() & rt::kOpaque) break;
      for (std::size_t i = 0; i < t.NumField(); ++i) {
        rt::Field f = t.FieldAt(i);
        auto d = Difference(f.type(), static_cast<const char*>(a) + f.offset, static_cast<const char*>(b) + f.offset,
                            path + "." + std::string(f.name));
        if (!d.empty()) return d;
      }
      break;
    }
    case rt::Kind::kSlice: {
      const auto& sa = *static_cast<const rt::SliceData*>(a);
      const auto& sb = *static_cast<const rt::SliceData*>(b);
      auto state = [](const rt::SliceData& s) {
        return s.data ? fmt::format("{} member(s)", s.len) : std::string("nil");
      };
      if (!sa.data != !sb.data || sa.len != sb.len) return path + ": " + state(sa) + " != " + state(sb);
      if (t.Elem() == rt::Uint8())
        return path + ": \"" + std::string(static_cast<const char*>(sa.data), sa.len) + "\" != \"" +
               std::string(static_cast<const char*>(sb.data), sb.len) + "\"";
      for (std::size_t i = 0; i < sa.len; ++i) {
        auto d = Difference(t.Elem(), rt::SliceAt(t.Elem(), sa, i), rt::SliceAt(t.Elem(), sb, i),
                            fmt::format("{}[{}]", path, i));
        if (!d.empty()) return d;
      }
      break;
    }
    case rt::Kind::kPointer: {
      const void* pa = static_cast<const rt::PtrData*>(a)->p;
      const void* pb = static_cast<const rt::PtrData*>(b)->p;
      if (!pa || !pb) return path + (pa ? ": present != absent" : ": absent != present");
      return Difference(t.Elem(), pa, pb, path);
    }
    case rt::Kind::kInterface: {
      const auto& da = *static_cast<const rt::AnyData*>(a);
      const auto& db = *static_cast<const rt::AnyData*>(b);
      auto name = [](rt::Type ty) { return ty.valid() ? ty.String() : std::string("nil"); };
      if (!(da.type == db.type)) return path + ": holds " + name(da.type) + " != " + name(db.type);
      return Difference(da.type, da.p, db.p, path + "(" + name(da.type) + ")");
    }
    default:
      break;
  }
  return path + ": " + Text(t, a) + " != " + Text(t, b);
}

}  // namespace detail

/// Where a and b (values of t) first differ: the member path from the type's name
/// ("VirtualMachineConfigSpec.DeviceChange[1].Device(*types.VirtualDisk).Key: 5 != 6"); empty
/// when they are equal.
inline std::string FirstDifference(rt::Type t, const void* a, const void* b) {
  return detail::Difference(t, a, b, std::string(t.Name()));
}

}  // namespace stratolink::oxla25::types::typestest

/*
 * Turns the type names found in JSON text into run-time types, and gives types the short names
 * that are written back. ParseDiscriminatorType tries the array, slice and map forms first,
 * resolving their parts with LookupPlain, and treats whatever fits none of them as a plain name.
 * Composite results go through MakeComposite, which counts distinct ones for the whole process,
 * while reference types come from a shared cache. Both of those tables are guarded by their own
 * mutex, so parsing may run on several threads at once.
 */
#include "stratolink/oxla25/json/discriminator.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/gocompat/strconv.h"
#include "stratolink/oxla25/json/fields.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
namespace errors = platform::errors;
// The names come from the text: an error shows them as it is when printable, else quoted, and cut.
using platform::gocompat::ServerText;

// The built-in names the run-time types can represent (every integer name that has a type of
// its own width; "int" is the word-sized, 64-bit integer).
bool BuiltinType(std::string_view name, rt::Type* out) {
  static const std::unordered_map<std::string_view, rt::Type> table = {
      {"int", rt::Int64()},       {"int8", rt::Int8()},       {"int16", rt::Int16()},
      {"int32", rt::Int32()},     {"int64", rt::Int64()},     {"uint", rt::Uint64()},
      {"uint8", rt::Uint8()},     {"uint16", rt::Uint16()},   {"uint32", rt::Uint32()},
      {"uint64", rt::Uint64()},   {"uintptr", rt::Uint64()},
      {"float32", rt::Float32()}, {"float64", rt::Float64()}, {"bool", rt::Bool()},
      {"string", rt::String()},   {"any", rt::EmptyInterface()},
      {"interface{}", rt::EmptyInterface()}, {"interface {}", rt::EmptyInterface()},
  };
  auto it = table.find(name);
  if (it == table.end()) return false;
  *out = it->second;
  return true;
}

bool IsComplexName(std::string_view name) { return name == "complex64" || name == "complex128"; }

// A plain name: "*T" asks for the reference type of T.
std::optional<rt::Type> LookupPlain(std::string_view name, const DiscriminatorToTypeFunc& fn) {
  bool pointer = false;
  // A lone "*" is not stripped and is looked up as a name. Only one star is removed, so "**T"
  // looks up "*T".
  if (name.size() > 1 && name[0] == '*') {
    pointer = true;
    name.remove_prefix(1);
  }
  rt::Type t;
  bool found = false;
  // The caller's function goes first, so it can override a built-in: the tests' function makes
  // "int" a 32-bit integer, where the table gives 64 bits.
  if (fn) {
    auto [ft, ok] = fn(name);
    if (ok) {
      t = ft;
      found = true;
    }
  }
  if (!found && !BuiltinType(name, &t)) {
    // A named component as ShortName writes it inside a composite: "types.X" reads as X.
    const std::size_t dot = name.rfind('.');
    if (!fn || dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    auto [ft, ok] = fn(name.substr(dot + 1));
    // The prefix must equal the package of the type found: "types.KeyValue" resolves, but
    // "other.KeyValue" is refused rather than read as the same record.
    if (!ok || ft.PkgPath() != name.substr(0, dot)) return std::nullopt;
    t = ft;
  }
  return pointer ? CachedPointerTo(t) : t;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool KeyKindOK(rt::Kind k) {
  return k == rt::Kind::kString || k == rt::Kind::kInt8 || k == rt::Kind::kInt16 || k == rt::Kind::kInt32 ||
         k == rt::Kind::kInt64 || k == rt::Kind::kUint8 || k == rt::Kind::kUint16 || k == rt::Kind::kUint32 ||
         k == rt::Kind::kUint64;
}

// The composite types names have made so far (kind, length, element, key), counted against
// kMaxDiscriminatorComposites.
struct CompositeKey {
  rt::Kind kind;
  std::size_t len;
  // For arrays and slices key stays an invalid Type; the hash leaves it out in that case.
  rt::Type elem, key;
  bool operator==(const CompositeKey&) const = default;
};
struct CompositeKeyHash {
  std::size_t operator()(const CompositeKey& k) const {
    std::size_t h = k.elem.Hash() * 31 + static_cast<std::size_t>(k.kind);
    h = h * 31 + k.len;
    return k.key.valid() ? h * 31 + k.key.Hash() : h;
  }
};

errors::Result<rt::Type> MakeComposite(const CompositeKey& k, std::string_view name) {
  static std::mutex mu;
  static auto* made = new std::unordered_set<CompositeKey, CompositeKeyHash>;
  {
    // The check and the insert share one lock, so that concurrent callers cannot together pass the
    // limit. Names already counted still succeed once the set is full.
    std::lock_guard lock(mu);
    if (!made->contains(k)) {
      if (made->size() >= kMaxDiscriminatorComposites)
        return errors::Fail(errors::New("json: too many distinct composite types named, refusing " +
                                        ServerText(name)));
      made->insert(k);
    }
  }
  switch (k.kind) {
    case rt::Kind::kArray:
      return rt::ArrayOf(k.len, k.elem);
    case rt::Kind::kMap:
      return rt::MapOf(k.key, k.elem);
    default:
      return rt::SliceOf(k.elem);
  }
}

}  // namespace

std::string ShortName(rt::Type t) {
  if (!t.Name().empty()) return std::string(t.Name());
  return t.String();
}

// Lookups share a read lock, and a miss builds the type with no lock held. Two threads may
// therefore miss on the same type; emplace keeps the first entry and both return it.
rt::Type CachedPointerTo(rt::Type t) {
  static std::shared_mutex mu;
  static auto* cache = new std::unordered_map<rt::Type, rt::Type, TypeHash>;
  {
    std::shared_lock lock(mu);
    if (auto it = cache->find(t); it != cache->end()) return it->second;
  }
  rt::Type p = rt::PointerTo(t);
  std::unique_lock lock(mu);
  return cache->emplace(t, p).first->second;
}

errors::Result<rt::Type> ParseDiscriminatorType(std::string_view name, const DiscriminatorToTypeFunc& fn,
                                                bool* unknown) {
  // Cleared up front, so that a value left from an earlier call cannot survive a success or
  // another kind of error.
  if (unknown) *unknown = false;
  std::string_view rest = name;
  // Only the composite branches read rest. The plain lookup at the end takes name with its star,
  // which LookupPlain needs to build the reference type.
  if (!rest.empty() && rest[0] == '*') rest.remove_prefix(1);

  auto element = [&](std::string_view elem) -> errors::Result<rt::Type> {
    auto t = LookupPlain(elem, fn);
    if (!t)
      return errors::Fail(
          errors::New("json: invalid array/slice element type: " + ServerText(elem)));
    return *t;
  };

  // [N]T
  if (rest.size() > 2 && rest[0] == '[' && IsDigit(rest[1])) {
    std::size_t i = 1;
    while (i < rest.size() && IsDigit(rest[i])) ++i;
    // For "[3]int32" i stops at 2, so the length is "3" and the element "int32". With nothing
    // after the bracket, the text falls through to the plain lookup.
    if (i + 1 < rest.size() && rest[i] == ']') {
      auto n = platform::gocompat::ParseInt(rest.substr(1, i - 1), 10, 64);
      if (!n) return errors::Fail(n.error());
      auto elem = element(rest.substr(i + 1));
      if (!elem) return elem;
      // The server names the length: the array is refused before anything that large is made.
      const auto elem_size = static_cast<std::int64_t>(std::max<std::size_t>(elem->Size(), 1));
      // Dividing the limit avoids the overflow that multiplying a huge length could cause. With
      // 4-byte elements the largest length accepted is 1048576 / 4 = 262144.
      if (*n > kMaxDiscriminatorArrayBytes / elem_size)
        return errors::Fail(errors::New("json: array type " + ServerText(rest) + " exceeds " +
                                        std::to_string(kMaxDiscriminatorArrayBytes) + " bytes"));
      return MakeComposite({rt::Kind::kArray, static_cast<std::size_t>(*n), *elem, rt::Type()}, rest);
    }
  }
  // []T
  if (rest.size() > 2 && rest.starts_with("[]")) {
    // Elements are plain names, so composites do not nest: "[][]int32" fails on the element
    // "[]int32".
    auto elem = element(rest.substr(2));
    if (!elem) return elem;
    return MakeComposite({rt::Kind::kSlice, 0, *elem, rt::Type()}, rest);
  }
  // map[K]T
  if (rest.starts_with("map[")) {
    // The search starts just past "map[". In "map[string]int32" close is 10, giving the key
    // "string" and the element "int32"; an empty key or element falls through to the plain lookup.
    const std::size_t close = rest.find(']', 4);
    if (close != std::string_view::npos && close > 4 && close + 1 < rest.size()) {
      const std::string_view key_name = rest.substr(4, close - 4), elem_name = rest.substr(close + 1);
      auto key = LookupPlain(key_name, fn);
      if (!key)
        return errors::Fail(errors::New("json: invalid map key type: " + ServerText(key_name)));
      auto elem = LookupPlain(elem_name, fn);
      if (!elem)
        return errors::Fail(
            errors::New("json: invalid map element type: " + ServerText(elem_name)));
      // Tested after both names resolve, so an unknown element is reported ahead of an unsupported
      // key.
      if (!KeyKindOK(key->kind()))
        return errors::Fail(errors::New("json: unsupported map key type: " + ServerText(key_name)));
      return MakeComposite({rt::Kind::kMap, 0, *elem, *key}, rest);
    }
  }
  // Comes before the lookup, so fn is not asked about these names and unknown stays false.
  if (IsComplexName(name))
    return errors::Fail(errors::New("json: unsupported discriminator type: " + ServerText(name)));
  auto t = LookupPlain(name, fn);
  if (!t) {
    // Set for plain names alone; an unknown name inside a composite leaves it false.
    if (unknown) *unknown = true;
    return errors::Fail(errors::New("json: invalid discriminator type: " + ServerText(name)));
  }
  return *t;
}

}  // namespace stratolink::oxla25::json

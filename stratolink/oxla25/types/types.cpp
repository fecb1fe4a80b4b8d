/*
 * Implements name lookup for the package's types, the text forms of references, a few small value
 * helpers and the XML coding of ByteSlice. A lookup goes through entries made at run time before
 * the generated tables, so Add can replace a generated name. The state behind this is a single
 * overlay shared by the whole process, guarded by a lock and a flag. The ByteSlice functions are
 * reached through the XML codec's method table, which is filled during static initialization.
 */
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/rtype/names.h"
#include "stratolink/oxla25/types/records/ByteSlice.gen.h"
#include "stratolink/oxla25/types/records/ClusterClusterInitialPlacementAction.gen.h"
#include "stratolink/oxla25/types/records/ElementDescription.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/PerfCounterInfo.gen.h"
#include "stratolink/oxla25/json/discriminator.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/methods.h"

namespace stratolink::oxla25::types {

namespace rt = ::platform::rtype;

namespace {

// Entries of Add, over the generated tables. The flag keeps lookups lock-free while nothing was
// added (the usual case).
struct Overlay {
  std::shared_mutex mu;
  // The transparent comparison lets find take a string_view without building a string, which keeps
  // lookups free of allocation.
  std::map<std::string, Type, std::less<>> names;
  std::atomic<bool> used{false};
};

// Built on the first call, so an Add made from another source's static initializer finds it ready,
// whatever the order of initialization.
Overlay& Added() {
  static Overlay o;
  return o;
}

bool FindOne(std::string_view name, Type* out) {
  Overlay& o = Added();
  if (o.used.load(std::memory_order_acquire)) {
    std::shared_lock lock(o.mu);
    if (auto it = o.names.find(name); it != o.names.end()) {
      *out = it->second;
      return true;
    }
  }
  // Reached when the overlay has no such name; the shared lock has been released by then.
  return rt::FindName(kNameTables, name, out);
}

// The full name is tried before the prefix is cut, and one prefix at most is removed:
// "oxla25:KeyValue" is looked up as given, then as "KeyValue".
std::pair<Type, bool> Lookup(std::string_view name) {
  Type t;
  if (FindOne(name, &t)) return {t, true};
  constexpr std::string_view kPrefix = "oxla25:";
  if (name.starts_with(kPrefix) && FindOne(name.substr(kPrefix.size()), &t)) return {t, true};
  return {Type(), false};
}

struct Primitive {
  std::string_view name;
  // A function and not a Type, so the table can be constexpr and the Type is obtained at lookup.
  Type (*type)();
};
constexpr Primitive kPrimitives[] = {
    {"boolean", rt::Bool}, {"byte", rt::Uint8},    {"short", rt::Int16},  {"int", rt::Int32},
    {"long", rt::Int64},   {"float", rt::Float32}, {"double", rt::Float64}, {"string", rt::String},
    {"binary", rt::Bytes}, {"dateTime", rt::TimeType},
};

}  // namespace

void Add(std::string_view name, Type t) {
  Overlay& o = Added();
  std::unique_lock lock(o.mu);
  o.names.insert_or_assign(std::string(name), t);
  // Set after the insertion and with the lock still held, so a lookup that sees true waits for the
  // lock and then finds the entry. It is never cleared.
  o.used.store(true, std::memory_order_release);
}

Func TypeFunc() { return &Lookup; }

std::string_view TypeMinVersion(std::string_view name, bool* found) { return rt::FindVersion(kNameTables, name, found); }

std::string_view EnumValueMinVersion(std::string_view enumeration, std::string_view value, bool* found) {
  return rt::FindValueVersion(kNameTables, enumeration, value, found);
}

Type PrimitiveTypeByName(std::string_view name) {
  for (const auto& p : kPrimitives)
    if (p.name == name) return p.type();
  return Type();
}

std::string_view PrimitiveNameByType(Type t) {
  for (const auto& p : kPrimitives)
    if (p.type() == t) return p.name;
  return {};
}

std::string QuorbiTypeName(Type t) {
  if (auto name = PrimitiveNameByType(t); !name.empty()) return std::string(name);
  return json::ShortName(t);
}

ManagedObjectReference Reference(const ManagedObjectReference& ref) { return ref; }

std::string String(const ManagedObjectReference& ref) { return ref.Type + ":" + ref.Value; }

// Both parts may be empty or hold more colons: "a:b:c" gives Type "a" and Value "b:c".
bool FromString(ManagedObjectReference& ref, std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  ref.Type = std::string(text.substr(0, colon));
  ref.Value = std::string(text.substr(colon + 1));
  return true;
}

std::string Encode(const ManagedObjectReference& ref) { return ref.Type + "-" + ::platform::gourl::QueryEscape(ref.Value); }

rt::Opt<bool> NewBool(bool value) { return rt::Opt<bool>(value); }

// The result points at the caller's own object and is valid only as long as that object lives.
LocalizedMethodFault* GetLocalizedMethodFault(LocalizedMethodFault& fault) { return &fault; }

std::string Name(const PerfCounterInfo& counter) {
  // A missing description counts as an empty key and its dot stays: no group, name "usage" and
  // rollup "average" give ".usage.average".
  auto key = [](const ElementDescription* d) -> std::string_view { return d ? std::string_view(d->Key) : ""; };
  return fmt::format("{}.{}.{}", key(counter.GroupInfo.Get()), key(counter.NameInfo.Get()), counter.RollupType.value);
}

rt::Opt<ClusterClusterInitialPlacementAction> GetClusterClusterInitialPlacementAction(
    const ClusterClusterInitialPlacementAction& action) {
  return rt::Opt<ClusterClusterInitialPlacementAction>(action);
}

namespace {

namespace xml = ::stratolink::oxla25::xml;

// One element per byte, its text the byte as a signed 8-bit number.
::platform::errors::Status MarshalByteSlice(const void* v, xml::Encoder& e, const xml::StartElement& start) {
  // Only the name is taken from start, and each byte gets its own element under it; an empty list
  // writes nothing.
  const xml::StartElement each{start.Name, {}};
  for (std::uint8_t b : static_cast<const ByteSlice*>(v)->value) {
    const auto n = static_cast<std::int8_t>(b);
    if (auto st = e.EncodeElement(rt::Int8(), &n, each); !st) return st;
  }
  return {};
}

// The bytes of one element: every text inside it is a 16-bit decimal whose low 8 bits are kept.
::platform::errors::Status UnmarshalByteSlice(void* v, xml::Decoder& d, const xml::StartElement& start) {
  // Bytes are appended and the list is not cleared, so repeated elements build up one list.
  auto& out = static_cast<ByteSlice*>(v)->value;
  for (;;) {
    auto tok = d.Token();
    if (!tok) {
      // End of input is the normal way out of the loop; other errors go to the caller.
      if (::platform::errors::Is(tok.error(), xml::EndOfInput())) return {};
      return ::platform::errors::Fail(tok.error());
    }
    const auto* text = std::get_if<xml::CharData>(&*tok);
    if (!text) continue;
    auto n = ::platform::gocompat::ParseInt(text->Data, 10, 16);
    if (!n) return ::platform::errors::Fail(n.error());
    // Both signed and unsigned spellings are accepted: "-1" and "255" each give the byte 255,
    // while "256" is refused.
    if (*n > 255)
      return ::platform::errors::Fail(::platform::errors::New(fmt::format(
          "parsing {}: uint8 overflow",
          ::platform::gocompat::Quote(start.Name.Local, ::platform::gocompat::kShownTextBytes))));
    out.push_back(static_cast<std::uint8_t>(*n & 0xFF));
  }
}

}  // namespace

// The package's start-up step (types.yaml names it): the generated registry refers to it, so a
// program that links any of the package's types runs it once before main.
bool RegisterXMLCoding() {
  xml::RegisterMethods(rt::TypeOf<ByteSlice>(), xml::Methods{&MarshalByteSlice, &UnmarshalByteSlice});
  return true;
}

// Initializing this constant is what makes the call, hence the bool result.
const bool kXMLCodingRegistered = RegisterXMLCoding();

}  // namespace stratolink::oxla25::types

std::size_t std::hash<stratolink::oxla25::types::ManagedObjectReference>::operator()(
    const stratolink::oxla25::types::ManagedObjectReference& r) const {
  return ::platform::rtype::Hash(::platform::rtype::TypeOf<stratolink::oxla25::types::ManagedObjectReference>(), &r);
}

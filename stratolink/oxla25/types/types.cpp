#include "stratolink/oxla25/types/types.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/gourl/url.h"
#include "platform/rtype/names.h"

namespace stratolink::oxla25::types {

namespace rt = ::platform::rtype;

namespace {

// Entries of Add, over the generated tables. The flag keeps lookups lock-free while nothing was
// added (the usual case).
struct Overlay {
  std::shared_mutex mu;
  std::map<std::string, Type, std::less<>> names;
  std::atomic<bool> used{false};
};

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
  return rt::FindName(kNameTables, name, out);
}

std::pair<Type, bool> Lookup(std::string_view name) {
  Type t;
  if (FindOne(name, &t)) return {t, true};
  constexpr std::string_view kPrefix = "oxla25:";
  if (name.starts_with(kPrefix) && FindOne(name.substr(kPrefix.size()), &t)) return {t, true};
  return {Type(), false};
}

struct Primitive {
  std::string_view name;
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
  if (auto name = t.Name(); !name.empty()) return std::string(name);
  return t.String();
}

ManagedObjectReference Reference(const ManagedObjectReference& ref) { return ref; }

std::string String(const ManagedObjectReference& ref) { return ref.Type + ":" + ref.Value; }

bool FromString(ManagedObjectReference& ref, std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  ref.Type = std::string(text.substr(0, colon));
  ref.Value = std::string(text.substr(colon + 1));
  return true;
}

std::string Encode(const ManagedObjectReference& ref) { return ref.Type + "-" + ::platform::gourl::QueryEscape(ref.Value); }

rt::Opt<bool> NewBool(bool value) { return rt::Opt<bool>(value); }

LocalizedMethodFault* GetLocalizedMethodFault(LocalizedMethodFault& fault) { return &fault; }

}  // namespace stratolink::oxla25::types

std::size_t std::hash<stratolink::oxla25::types::ManagedObjectReference>::operator()(
    const stratolink::oxla25::types::ManagedObjectReference& r) const {
  return ::platform::rtype::Hash(::platform::rtype::TypeOf<stratolink::oxla25::types::ManagedObjectReference>(), &r);
}

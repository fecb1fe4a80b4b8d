#include "stratolink/oxla25/xml/methods.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/gocompat/timefmt.h"
#include "platform/rtype/raise.h"
#include "platform/rtype/value.h"

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;

// Name and Attr, described as generated packages describe their records.
constexpr char kRecordText[] = "NameSpaceLocalAttrValue";
constexpr rt::TypeId kStringId = rt::MakeId(rt::kSlotBuiltin, 8);
constexpr rt::TypeRec kRecordTypes[] = {
    {0, 4, rt::Kind::kStruct, 0, sizeof(Name), alignof(Name), 2, 0, rt::kNoType, rt::kNoType, 0, 0, 0},
    {14, 4, rt::Kind::kStruct, 0, sizeof(Attr), alignof(Attr), 2, 2, rt::kNoType, rt::kNoType, 0, 0, 0},
};
constexpr rt::FieldRec kRecordFields[] = {
    {4, 0, 5, 0, kStringId, offsetof(Name, Space), 0},
    {9, 0, 5, 0, kStringId, offsetof(Name, Local), 0},
    {0, 0, 4, 0, rt::MakeId(rt::kSlotSelf, 0), offsetof(Attr, Name), 0},
    {18, 0, 5, 0, kStringId, offsetof(Attr, Value), 0},
};
constexpr rt::Package kRecords{"xml", kRecordText, kRecordTypes, 2, kRecordFields, nullptr, 0};

// Seconds from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixToInternal = 62135596800;

errors::Result<std::string> TimeMarshalText(const void* v) {
  const auto& t = *static_cast<const rt::Time*>(v);
  return platform::gocompat::FormatRFC3339Nano({t.sec - kUnixToInternal, t.nsec, t.offset});
}

errors::Status TimeUnmarshalText(void* v, std::string_view text) {
  auto parsed = platform::gocompat::ParseRFC3339(text);
  if (!parsed) return errors::Fail(parsed.error());
  auto& t = *static_cast<rt::Time*>(v);
  t.sec = parsed->unix_sec + kUnixToInternal;
  t.nsec = parsed->nsec;
  t.offset = parsed->offset;
  return {};
}

constexpr Methods kTimeMethods{nullptr, nullptr, nullptr, nullptr, &TimeMarshalText, &TimeUnmarshalText};

struct MethodTypeHash {
  std::size_t operator()(rt::Type t) const { return t.Hash(); }
};

struct Table {
  std::shared_mutex mu;
  std::unordered_map<rt::Type, Methods, MethodTypeHash> entries;
};

Table& Entries() {
  static Table* t = new Table;
  return *t;
}

// Entries for types whose tables declare no operation (types made by hand); while there are
// none, such types need no lookup.
std::atomic<int> undeclared_entries{0};

}  // namespace

rt::Type NameType() { return rt::Type(&kRecords, 0); }
rt::Type AttrType() { return rt::Type(&kRecords, 1); }
rt::Type Name::rtype_() { return NameType(); }
rt::Type Attr::rtype_() { return AttrType(); }

void RegisterMethods(rt::Type t, const Methods& m) {
  Table& table = Entries();
  std::unique_lock lock(table.mu);
  if (t.valid() && !t.rec().value_methods && !t.rec().pointer_methods && !table.entries.contains(t))
    undeclared_entries.fetch_add(1, std::memory_order_release);
  table.entries.insert_or_assign(t, m);
}

const Methods* FindMethods(rt::Type t) {
  if (t == rt::TimeType()) return &kTimeMethods;
  Table& table = Entries();
  std::shared_lock lock(table.mu);
  auto it = table.entries.find(t);
  // Entries are never removed, and rehashing moves nodes' keys, not their values.
  return it == table.entries.end() ? nullptr : &it->second;
}

// Whether t offers the operation on a value (addr: also through its address). Operations a type's
// table declares must have been entered; a type that declares none may still have entries (points
// in time, types made by hand).
const Methods* UsableMethods(rt::Type t, rt::Method op, bool addr, bool declaredOnly) {
  if (!t.valid() || t.kind() == rt::Kind::kPointer || t.kind() == rt::Kind::kInterface) return nullptr;
  const auto& r = t.rec();
  const bool byValue = (r.value_methods & op) != 0, byAddr = (r.pointer_methods & op) != 0;
  if (byValue || (byAddr && addr)) {
    const Methods* m = FindMethods(t);
    if (!m) rt::Raise("xml: the coding operations of " + t.String() + " are not registered");
    return m;
  }
  if (byAddr || declaredOnly || r.value_methods || r.pointer_methods) return nullptr;
  if (t == rt::TimeType()) return &kTimeMethods;
  if (undeclared_entries.load(std::memory_order_acquire) == 0) return nullptr;
  return FindMethods(t);
}

}  // namespace stratolink::oxla25::xml

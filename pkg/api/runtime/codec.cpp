/*
 * Converts C++ records, described by field tables, to JSON trees and back with the rules and error
 * texts of Go's encoding/json. A call enters at EncodeValue or DecodeValue, goes to the functions
 * of the type's form, and for records, lists, maps and optionals comes back through the form of
 * each member or element. Record members are found through resolved tables, made on first use and
 * shared by all threads through an index that is read without a lock. A DecodeContext travels down
 * a decode with the key path for errors, the memory budget and the source text.
 */
#include "pkg/api/runtime/codec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/api/runtime/deep.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/object_builder.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"
#include "platform/stack/stack.h"

namespace pkg::api::runtime {

namespace {


// The record is the innermost one being decoded while the keys run from the root, as in Go. With
// record "Spec" and keys "spec", "replicas", a text for an int32 gives "json: cannot unmarshal
// string into Go struct field Spec.spec.replicas of type int32".
errors::Error UnmarshalError(std::string_view what, std::string_view go_type, const DecodeContext& ctx,
                             std::string_view tail = {}) {
  if (ctx.record.empty() && ctx.keys.empty())
    return errors::New(fmt::format("json: cannot unmarshal {} into Go value of type {}{}", what, go_type, tail));
  std::string path;
  for (auto k : ctx.keys) {
    if (!path.empty()) path += '.';
    path += k;
  }
  return errors::New(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}{}", what, ctx.record, path, go_type,
                  tail));
}

// The record type of an inline member of `owner`: the record itself or the record of an optional
// one.
const RecordType& InlineRecord(const FieldType& t) {
  // A set record pointer means the member is the record itself; without one the member is taken to
  // be an optional, whose element type carries the record.
  if (const RecordType* r = t.record) return *r;
  return *t.elem->record;
}

// Where a key starts its search in an index of `mask` + 1 slots.
std::size_t KeySlot(const char* key, std::size_t size, std::size_t mask) {
  // Length, first byte and last byte are all that is hashed, so keys alike in these three share a
  // starting slot and are told apart by comparison. Tables are filled and searched with this same
  // function; a change to it must serve both.
  std::size_t h = size;
  if (size) h = (h << 16) ^ (static_cast<unsigned char>(key[0]) << 8) ^ static_cast<unsigned char>(key[size - 1]);
  return (h * 0x9e3779b97f4a7c15ull >> 40) & mask;
}

// Whether the n bytes at a and b are equal; short keys without a call.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  const auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  // Two loads that may overlap cover every length in the range: for n = 11 they read bytes 0 to 7
  // and 3 to 10.
  if (n >= 8 && n <= 16) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  if (n >= 4 && n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

// Whether `key` names a member of `type` or of its inline records, ignoring case.
bool HasFoldedKey(const detail::ResolvedRecord& type, std::string_view key) {
  // Changes nothing in the record, so FindField can ask this before it makes an optional inline
  // record.
  for (const auto& f : type.fields) {
    if (f.inline_record ? HasFoldedKey(*f.inner, key) : platform::gocompat::EqualFold(f.key, key)) return true;
  }
  return false;
}

// The record an inline member `f` of the record at `rec` stands for; an optional one is made.
void* InlineMember(const detail::ResolvedField& f, void* rec) {
  return f.optional ? f.type->ops->emplace(f.Member(rec)) : f.Member(rec);
}

// The resolved tables made so far, by record type: open addressing over the type's address.
// Readers take no lock: an entry's value is written before its key, and a full table is replaced
// by a larger one (the old stays reachable from the new, as readers may still walk it).
struct ResolvedIndex {
  // The slot count less one. The count must be a power of two for the mask to wrap a probe around.
  std::size_t mask;
  ResolvedIndex* older;
  std::unique_ptr<std::atomic<const RecordType*>[]> types;
  std::unique_ptr<std::atomic<const detail::ResolvedRecord*>[]> tables;
  // Read and changed by writers alone, under resolved_mutex, hence not atomic.
  std::size_t used = 0;
};
constinit std::atomic<ResolvedIndex*> resolved_index{nullptr};
constinit std::mutex resolved_mutex;

std::size_t TypeSlot(const RecordType* type, std::size_t mask) {
  // Record types are aligned, so the low bits of their addresses hardly differ; the multiplication
  // spreads the others and the shift takes bits from the upper half.
  return (reinterpret_cast<std::uintptr_t>(type) * 0x9e3779b97f4a7c15ull >> 32) & mask;
}

const detail::ResolvedRecord* FindResolved(const ResolvedIndex* index, const RecordType* type) {
  if (!index) return nullptr;
  // Ends because Resolve keeps at least half of the slots free, so a probe meets a null key.
  for (std::size_t i = TypeSlot(type, index->mask);; i = (i + 1) & index->mask) {
    // Pairs with the release store in StoreResolved: a reader that sees the key also sees its
    // table, which is why the table can be loaded relaxed.
    const RecordType* t = index->types[i].load(std::memory_order_acquire);
    if (t == type) return index->tables[i].load(std::memory_order_relaxed);
    // A miss is not final. The reader may hold an older index or race with a writer, so Resolve
    // searches again under the lock.
    if (!t) return nullptr;
  }
}

// The caller must hold resolved_mutex or own an index not yet published, must know that the type
// is absent, and must leave a slot free.
void StoreResolved(ResolvedIndex& index, const RecordType* type, const detail::ResolvedRecord* table) {
  std::size_t i = TypeSlot(type, index.mask);
  while (index.types[i].load(std::memory_order_relaxed)) i = (i + 1) & index.mask;
  index.tables[i].store(table, std::memory_order_relaxed);
  // The key goes in last. Stored before the table, it could lead a reader to a null table pointer.
  index.types[i].store(type, std::memory_order_release);
  ++index.used;
}

ResolvedIndex* NewIndex(std::size_t slots, ResolvedIndex* older) {
  // The arrays start out as null pointers, which is what marks a slot free.
  auto* index = new ResolvedIndex{slots - 1, older, std::make_unique<std::atomic<const RecordType*>[]>(slots),
                                  std::make_unique<std::atomic<const detail::ResolvedRecord*>[]>(slots)};
  if (older) {
    // Entries are placed anew, since their slots depend on the mask. The tables themselves are
    // shared by both indexes, so references handed out earlier stay good.
    for (std::size_t i = 0; i <= older->mask; ++i)
      if (const RecordType* t = older->types[i].load(std::memory_order_relaxed))
        StoreResolved(*index, t, older->tables[i].load(std::memory_order_relaxed));
  }
  return index;
}

// Flattens a record type into direct function pointers and a hash table over its JSON keys,
// including those of inline records. Ordinary record members are not resolved here, so a record
// may hold optionals or lists of its own type.
std::unique_ptr<detail::ResolvedRecord> MakeResolved(const RecordType& type) {
  auto out = std::make_unique<detail::ResolvedRecord>();
  out->name = type.name;
  const char* keys = type.keys;
  out->fields.reserve(type.fields.size());
  std::size_t nkeys = 0;
  for (const Field& f : type.fields) {
    detail::ResolvedField r;
    const FieldType& ft = type.Type(f);
    r.type = &ft;
    r.form = ft.form;
    r.encode = r.form->encode;
    r.decode = r.form->decode;
    r.empty = r.form->empty;
    r.zero = r.form->zero;
    r.offset = f.offset;
    r.omit = f.omit;
    r.inline_record = f.inline_record;
    if (f.inline_record) {
      r.optional = !ft.record;
      // The inner table must be complete before its keys can be taken over. A chain of inline
      // records must therefore not lead back to this type: the recursion would not end.
      r.inner = &detail::Resolve(InlineRecord(ft));
      // Counts the inner record's distinct keys. Keys hidden by an earlier member are counted too,
      // which merely makes the table roomier.
      for (const auto& s : r.inner->slots) nkeys += s.field != 0;
    } else {
      // A view into the type's key text, not a copy: that text must live as long as the table.
      r.key = std::string_view(keys + f.key_at, f.key_size);
      ++nkeys;
    }
    out->fields.push_back(r);
  }
  // At most half the slots in use.
  std::size_t slots = 4;
  while (slots < 2 * nkeys) slots *= 2;
  // With 5 keys, 10 slots are wanted, so the count doubles from 4 to 8 to 16 and the mask is 15.
  out->mask = slots - 1;
  out->slots.assign(slots, {});
  auto add = [&](const char* key, std::uint32_t size, std::uint32_t field) {
    std::size_t i = KeySlot(key, size, out->mask);
    for (auto* s = &out->slots[i]; s->field; i = (i + 1) & out->mask, s = &out->slots[i])
      if (s->size == size && SameBytes(s->key, key, size)) return;  // an earlier member answers to it
    // Stored one higher than its index, so that 0 can mean a free slot.
    out->slots[i] = {key, size, field + 1};
  };
  // Declaration order decides between members with the same key: the first one added keeps it.
  for (std::uint32_t i = 0; i < out->fields.size(); ++i) {
    const auto& f = out->fields[i];
    if (!f.inline_record) {
      add(f.key.data(), static_cast<std::uint32_t>(f.key.size()), i);
      continue;
    }
    // An inner key points at the inline member of this record, not at the field inside it.
    // FindField goes on from there one level at a time.
    for (const auto& s : f.inner->slots)
      if (s.field) add(s.key, s.size, i);
  }
  return out;
}

// `out` must already be an object. Inline records write into that same object, so their members
// appear beside the owner's own.
void EncodeFields(const detail::ResolvedRecord& type, const void* rec, Json& out) {
  auto& obj = out.get_ref<Json::object_t&>();
  for (const auto& f : type.fields) {
    const void* m = f.Member(rec);
    if (f.inline_record) {
      // An absent optional inline record contributes no key.
      if (!f.optional) {
        EncodeFields(*f.inner, m, out);
      } else if (f.type->ops->present(m)) {
        EncodeFields(*f.inner, f.type->ops->get(m), out);
      }
      continue;
    }
    // The two omit rules differ for lists and maps: one that is present but empty is left out
    // under kEmpty and written under kZero. A record is the reverse: kEmpty keeps it, while kZero
    // drops it when all its members are zero.
    if (f.omit == Omit::kEmpty && f.empty(*f.type, m)) continue;
    if (f.omit == Omit::kZero && f.zero(*f.type, m)) continue;
    Json j;
    f.encode(*f.type, m, j);
    // Grown without copying the members (and their trees); no room is kept for members left out.
    // A key an inline record shares with an earlier member is not written again.
    platform::gojson::RoomForOneMore(obj);
    obj.emplace(std::string(f.key), std::move(j));
  }
}


template <typename I>
void EncodeInt(const FieldType&, const void* value, Json& out) {
  out = static_cast<std::int64_t>(*static_cast<const I*>(value));
}
// A number beyond float64, kept as its text by the parser (ParseJSON).
bool IsWideNumber(const Json& in) {
  return in.is_binary() && platform::gojson::IsRaw(in) && platform::gojson::KindName(in) == "number";
}

template <typename I>
errors::Status DecodeInt(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  // As in Go, null leaves the earlier value alone. Floats, bools, texts and records do the same,
  // while optionals, lists and maps are reset by it.
  if (in.is_null()) return {};
  if (IsWideNumber(in)) return errors::Fail(NumberError(in, self.go_type, ctx));
  if (!in.is_number()) return errors::Fail(TypeError(in, self.go_type, ctx));
  // A number the parser holds as floating point is refused even when it is whole.
  if (in.is_number_float()) return errors::Fail(NumberError(in, self.go_type, ctx));
  // Unsigned and signed values are checked apart, so that neither is converted before it is known
  // to fit. For int32, 3000000000 fails here against the maximum 2147483647, and -3000000000 fails
  // below against the minimum.
  if (in.is_number_unsigned()) {
    auto u = in.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return errors::Fail(NumberError(in, self.go_type, ctx));
    *static_cast<I*>(value) = static_cast<I>(u);
    return {};
  }
  auto i = in.get<std::int64_t>();
  if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
    return errors::Fail(NumberError(in, self.go_type, ctx));
  *static_cast<I*>(value) = static_cast<I>(i);
  return {};
}
template <typename I>
bool IntEmpty(const FieldType&, const void* value) {
  return *static_cast<const I*>(value) == 0;
}

void EncodeFloat(const FieldType&, const void* value, Json& out) { out = *static_cast<const double*>(value); }
errors::Status DecodeFloat(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (IsWideNumber(in)) return errors::Fail(NumberError(in, self.go_type, ctx));
  if (!in.is_number()) return errors::Fail(TypeError(in, self.go_type, ctx));
  // Without a source text in the context the sign of "-0" cannot be recovered, and the result
  // stays positive zero.
  double f = in.get<double>();
  // "-0" is read as the integer 0; as a float64 it is negative zero.
  if (f == 0 && in.is_number_integer())
    if (auto text = SourceText(in, ctx); text && text->starts_with('-')) f = -0.0;
  *static_cast<double*>(value) = f;
  return {};
}
// Negative zero compares equal to 0, so it counts as empty and as zero too.
bool FloatEmpty(const FieldType&, const void* value) { return *static_cast<const double*>(value) == 0; }

void EncodeJson(const FieldType&, const void* value, Json& out) {
  // Object members keep the order the value holds them in; MapObject, by contrast, sorts nested
  // keys.
  out = static_cast<const JsonValue*>(value)->get();
}
errors::Status DecodeJson(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  // Null is stored like any other value and so replaces what was there.
  return DecodeFreeForm(in, static_cast<JsonValue*>(value)->get(), ctx);
}
bool JsonEmpty(const FieldType&, const void* value) { return static_cast<const JsonValue*>(value)->IsNull(); }

Json MapObject(const AnyMap::Values& m) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // The top level follows the map's own order; SortedKeys takes care of the objects nested in the
  // values.
  for (const auto& [k, v] : m) platform::gojson::AppendMember(members, k, SortedKeys(v));
  return out;
}

void EncodeAnyMap(const FieldType&, const void* value, Json& out) {
  const auto* v = static_cast<const AnyMap*>(value)->values();
  // An absent map is written as null, an empty one as {}.
  if (!v) {
    out = nullptr;
    return;
  }
  out = MapObject(*v);
}
errors::Status DecodeAnyMap(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  auto& m = *static_cast<AnyMap*>(value);
  if (in.is_null()) {
    m.reset();
    return {};
  }
  if (!in.is_object()) return errors::Fail(TypeError(in, self.go_type, ctx));
  // Keeps the entries already there, as Go does when decoding into a map: {"a":1} read into a map
  // holding "b" leaves both, and an equal key is overwritten.
  auto& v = m.emplace();
  for (const auto& [k, e] : in.items())
    if (auto st = DecodeFreeForm(e, v[k], ctx); !st) return st;
  return {};
}
bool AnyMapEmpty(const FieldType&, const void* value) {
  const auto* v = static_cast<const AnyMap*>(value)->values();
  return !v || v->empty();
}
bool AnyMapAbsent(const FieldType&, const void* value) { return !static_cast<const AnyMap*>(value)->present(); }

}  // namespace

namespace detail {

void EncodeRecord(const FieldType& self, const void* value, Json& out) {
  // Records that hold records of their own type recurse through here once per level: one nested
  // deeper than this thread's stack holds goes on on fresh stacks (or here, without one).
  if (platform::stack::Short()) [[unlikely]]
    return platform::stack::OnFreshStack([&] { EncodeRecord(self, value, out); }, [&] {
      out = Json::object();
      EncodeFields(Resolve(*self.record), value, out);
    });
  // EncodeFields needs an object to write into, and a record whose members are all left out must
  // still come out as {}.
  out = Json::object();
  EncodeFields(Resolve(*self.record), value, out);
}

// Members are decoded in the order of the document, and keys that match no member are skipped. The
// first failure ends the decode and leaves what was already read in the record.
errors::Status DecodeRecord(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_object()) return errors::Fail(TypeError(in, self.go_type, ctx));
  if (platform::stack::Short()) [[unlikely]]
    return platform::stack::OnFreshStack([&] { return DecodeRecord(self, in, value, ctx); }, [&] {
      // Encoding carries on here when there is no fresh stack; decoding, whose depth comes from
      // the input, returns an error instead.
      return errors::Fail(UnmarshalError("object", self.go_type, ctx, kNoFreshStack));
    });
  // Plain iterators keep this frame small: records that hold records of their own type recurse
  // through it once per level of the document.
  const auto& members = in.get_ref<const Json::object_t&>();
  const ResolvedRecord& rec = Resolve(*self.record);
  for (auto it = members.begin(); it != members.end(); ++it) {
    void* owner = value;
    // An exact match is preferred to one that ignores case. FindField moves `owner` to the inline
    // record that holds the field, because the field's offset counts from there.
    const ResolvedField* f = FindField(rec, it->first, false, owner);
    if (!f && ctx.fold_case) {
      owner = value;
      f = FindField(rec, it->first, true, owner);
    }
    if (!f) continue;
    auto saved = ctx.record;
    // The record at hand is named in errors even when the field sits in one of its inline records.
    ctx.record = rec.name;
    ctx.keys.push_back(it->first);
    auto st = f->decode(*f->type, it->second, f->Member(owner), ctx);
    // The error text was built inside the call, while the path was complete. Both parts are
    // restored before the status is looked at, so the path is right for the next member and for
    // the caller.
    ctx.keys.pop_back();
    ctx.record = saved;
    if (!st) return st;
  }
  return {};
}

// May return an inline member, meaning that the key belongs somewhere inside it. Null is a firm
// answer for exact spelling, inline records included.
const ResolvedField* ResolvedRecord::Holder(std::string_view key) const {
  const Slot* s = slots.data();
  for (std::size_t i = KeySlot(key.data(), key.size(), mask); s[i].field; i = (i + 1) & mask)
    if (s[i].size == key.size() && SameBytes(s[i].key, key.data(), key.size())) return &fields[s[i].field - 1];
  return nullptr;
}

// The returned reference stays valid for the rest of the process: tables are not freed once
// published.
const ResolvedRecord& Resolve(const RecordType& type) {
  if (const ResolvedRecord* r = FindResolved(resolved_index.load(std::memory_order_acquire), &type)) return *r;
  // Made outside the lock (an inline record's table is made on the way); a table another thread
  // published meanwhile wins.
  auto made = MakeResolved(type);
  std::lock_guard lock(resolved_mutex);
  ResolvedIndex* index = resolved_index.load(std::memory_order_relaxed);
  // Another thread may have stored the type since the first search. Its table is then used and the
  // one made here is freed.
  if (const ResolvedRecord* r = FindResolved(index, &type)) return *r;
  // Keeps the index at most half full. With 64 slots, 32 types fit; for the 33rd, 2 * 33 exceeds
  // 64 and the index grows to 128.
  if (!index || 2 * (index->used + 1) > index->mask + 1) {
    index = NewIndex(index ? 2 * (index->mask + 1) : 64, index);
    // Published once the old entries are in. The new type is added after that, which readers can
    // bear because StoreResolved writes the key last.
    resolved_index.store(index, std::memory_order_release);
  }
  StoreResolved(*index, &type, made.get());
  return *made.release();
}

// `rec` comes in as the record of `type` and goes out as the record that holds the field found.
// Optional inline records on the way are made, so this belongs to decoding.
const ResolvedField* FindField(const ResolvedRecord& type, std::string_view key, bool folded, void*& rec) {
  if (!folded) {
    const ResolvedField* f = type.Holder(key);
    // Holder names an inline member when the key is inside it, so no optional record is made for a
    // key that turns out to be missing.
    while (f && f->inline_record) {
      rec = InlineMember(*f, rec);
      f = f->inner->Holder(key);
    }
    return f;
  }
  // Folded keys have no hash table; the members are tried in order and the first match wins.
  for (const auto& f : type.fields) {
    if (!f.inline_record) {
      if (platform::gocompat::EqualFold(f.key, key)) return &f;
      continue;
    }
    // Asked first, so that a key found nowhere does not leave an empty optional record behind.
    if (!HasFoldedKey(*f.inner, key)) continue;
    rec = InlineMember(f, rec);
    return FindField(*f.inner, key, true, rec);
  }
  return nullptr;
}

// Go's omitempty does not drop structs, so records use this as their empty test.
bool NeverEmpty(const FieldType&, const void*) { return false; }

// Each member is judged by its own zero test: a list that is present but empty, or an optional
// holding 0, already makes the record nonzero.
bool RecordZero(const FieldType& self, const void* value) {
  for (const auto& f : Resolve(*self.record).fields)
    if (!f.zero(*f.type, f.Member(value))) return false;
  return true;
}

void EncodeBool(const FieldType&, const void* value, Json& out) { out = *static_cast<const bool*>(value); }
errors::Status DecodeBool(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_boolean()) return errors::Fail(TypeError(in, self.go_type, ctx));
  *static_cast<bool*>(value) = in.get<bool>();
  return {};
}
bool BoolEmpty(const FieldType&, const void* value) { return !*static_cast<const bool*>(value); }

void EncodeString(const FieldType&, const void* value, Json& out) { out = *static_cast<const std::string*>(value); }
errors::Status DecodeString(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_string()) return errors::Fail(TypeError(in, self.go_type, ctx));
  *static_cast<std::string*>(value) = in.get<std::string>();
  return {};
}
bool StringEmpty(const FieldType&, const void* value) { return static_cast<const std::string*>(value)->empty(); }

void EncodeOptional(const FieldType& self, const void* value, Json& out) {
  if (!self.ops->present(value)) {
    out = nullptr;
    return;
  }
  self.elem->Encode(self.ops->get(value), out);
}

errors::Status DecodeOptional(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) {
    self.ops->reset(value);
    return {};
  }
  // Charged before emplace, so that a spent budget stops the decode ahead of the allocation. An
  // element size of 0 means that there is nothing to charge.
  if (self.ops->elem_size)
    if (auto st = Spend(ctx, 1, self.ops->elem_size, platform::gojson::KindName(in), self.elem->go_type); !st)
      return st;
  return self.elem->Decode(in, self.ops->emplace(value), ctx);
}

bool Absent(const FieldType& self, const void* value) { return !self.ops->present(value); }

// The size may be asked for only once the container is known to be present.
bool AbsentOrEmpty(const FieldType& self, const void* value) {
  if (!self.ops->present(value)) return true;
  return self.ops->size(self.ops->get(value)) == 0;
}

void EncodeList(const FieldType& self, const void* value, Json& out) {
  if (!self.ops->present(value)) {
    out = nullptr;
    return;
  }
  const ContainerOps& ops = *self.ops;
  const FieldType& elem = *self.elem;
  // The cast is for the container operations; the elements are read through a const pointer and
  // the list stays as it is.
  auto* content = const_cast<void*>(ops.get(value));
  std::size_t n = ops.size(content);
  out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  // Sized up front, so the references to the slots stay valid while the elements are written.
  arr.resize(n);
  const char* e = n ? static_cast<const char*>(ops.data(content)) : nullptr;
  for (std::size_t i = 0; i < n; ++i, e += ops.elem_size) elem.Encode(e, arr[i]);
}

errors::Status DecodeList(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) {
    self.ops->reset(value);
    return {};
  }
  if (!in.is_array()) return errors::Fail(TypeError(in, self.go_type, ctx));
  const ContainerOps& ops = *self.ops;
  const FieldType& elem = *self.elem;
  // The whole array is charged at once, before resize allocates, so a long array of tiny values
  // such as {} cannot take the memory first and fail later.
  if (auto st = Spend(ctx, in.size(), ops.elem_size, "array", self.go_type); !st) return st;
  void* content = ops.emplace(value);
  ops.resize(content, in.size());
  char* at = in.empty() ? nullptr : static_cast<char*>(ops.data(content));
  for (const auto& e : in) {
    // No index is added to the key path, so an error in any element names the list's member, as in
    // Go.
    if (auto st = elem.Decode(e, at, ctx); !st) return st;
    at += ops.elem_size;
  }
  return {};
}

namespace {
// The callback given to `each` captures nothing; what it needs reaches it through this struct as a
// plain pointer.
struct MapEncodeState {
  const FieldType* elem;
  Json* out;
};
}  // namespace

void EncodeMap(const FieldType& self, const void* value, Json& out) {
  if (!self.ops->present(value)) {
    out = nullptr;
    return;
  }
  out = Json::object();
  const void* content = self.ops->get(value);
  // One member is written per entry, so the object needs to grow just once.
  out.get_ref<Json::object_t&>().reserve(self.ops->size(content));
  MapEncodeState st{self.elem, &out};
  self.ops->each(
      content,
      [](void* ctx, const std::string& key, const void* v) {
        auto& s = *static_cast<MapEncodeState*>(ctx);
        Json j;
        s.elem->Encode(v, j);
        // The map's keys come unique and in order: appended, not searched for.
        platform::gojson::AppendMember(s.out->get_ref<Json::object_t&>(), key, std::move(j));
      },
      &st);
}

errors::Status DecodeMap(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) {
    self.ops->reset(value);
    return {};
  }
  if (!in.is_object()) return errors::Fail(TypeError(in, self.go_type, ctx));
  const ContainerOps& ops = *self.ops;
  const FieldType& elem = *self.elem;
  void* content = ops.emplace(value);
  for (const auto& [k, e] : in.items()) {
    // Entries are charged one at a time, each before `slot` makes room for it. Like list indexes,
    // map keys are not added to the error path.
    if (auto st = Spend(ctx, 1, ops.elem_size, "object", self.go_type); !st) return st;
    if (auto st = elem.Decode(e, ops.slot(content, k), ctx); !st) return st;
  }
  return {};
}

// In each form the functions stand in the order encode, decode, empty test, zero test. The two
// tests share a signature, so swapping them would compile and change which members are left out.
constinit const FieldForm kTextForm{&EncodeString, &DecodeString, &StringEmpty, &StringEmpty};
constinit const FieldForm kBoolForm{&EncodeBool, &DecodeBool, &BoolEmpty, &BoolEmpty};
constinit const FieldForm kRecordForm{&EncodeRecord, &DecodeRecord, &NeverEmpty, &RecordZero};
constinit const FieldForm kOptionalForm{&EncodeOptional, &DecodeOptional, &Absent, &Absent};
constinit const FieldForm kListForm{&EncodeList, &DecodeList, &AbsentOrEmpty, &Absent};
constinit const FieldForm kMapForm{&EncodeMap, &DecodeMap, &AbsentOrEmpty, &Absent};

}  // namespace detail

namespace {
constinit const FieldForm kInt32Form{&EncodeInt<std::int32_t>, &DecodeInt<std::int32_t>,
                                     &IntEmpty<std::int32_t>, &IntEmpty<std::int32_t>};
constinit const FieldForm kInt64Form{&EncodeInt<std::int64_t>, &DecodeInt<std::int64_t>,
                                     &IntEmpty<std::int64_t>, &IntEmpty<std::int64_t>};
constinit const FieldForm kFloat64Form{&EncodeFloat, &DecodeFloat, &FloatEmpty, &FloatEmpty};
constinit const FieldForm kJsonForm{&EncodeJson, &DecodeJson, &JsonEmpty, &JsonEmpty};
constinit const FieldForm kAnyMapForm{&EncodeAnyMap, &DecodeAnyMap, &AnyMapEmpty, &AnyMapAbsent};
}  // namespace

// The names given to these types appear word for word in decode errors.
const FieldType kString = TextType("string");
const FieldType kBool = BoolType("bool");
const FieldType kInt32{"int32", &kInt32Form};
const FieldType kInt64{"int64", &kInt64Form};
const FieldType kFloat64{"float64", &kFloat64Form};
const FieldType kJson{"interface {}", &kJsonForm};
const FieldType kAnyMap{"map[string]interface {}", &kAnyMapForm};

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const Json& v) : v_(std::make_unique<Json>(v)) {}
// Each value owns its tree, so a copy can be changed without touching the source.
JsonValue::JsonValue(const JsonValue& other) : v_(other.v_ ? std::make_unique<Json>(*other.v_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) v_ = other.v_ ? std::make_unique<Json>(*other.v_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const Json& JsonValue::get() const {
  // One shared null serves every unset value, so reading does not allocate.
  static const Json kNull;
  return v_ ? *v_ : kNull;
}
Json& JsonValue::get() {
  // Writing needs a tree to refer to, so asking for a mutable reference allocates a null one.
  // IsNull therefore looks at the value too, not just at the pointer.
  if (!v_) v_ = std::make_unique<Json>();
  return *v_;
}
bool JsonValue::IsNull() const { return !v_ || v_->is_null() || v_->is_discarded(); }

AnyMap::AnyMap() = default;
AnyMap::AnyMap(Values values) : v_(std::make_unique<Values>(std::move(values))) {}
// Goes through the copy assignment below, which is valid because the pointer is already null here.
AnyMap::AnyMap(const AnyMap& other) { *this = other; }
AnyMap::AnyMap(AnyMap&& other) noexcept = default;
AnyMap& AnyMap::operator=(AnyMap&& other) noexcept = default;
AnyMap::~AnyMap() = default;

AnyMap::Values& AnyMap::emplace() {
  // An existing map is kept with its entries; DecodeAnyMap relies on this to merge.
  if (!v_) v_ = std::make_unique<Values>();
  return *v_;
}

void AnyMap::reset() { v_.reset(); }

AnyMap& AnyMap::operator=(const AnyMap& other) {
  if (this != &other) v_ = other.v_ ? std::make_unique<Values>(*other.v_) : nullptr;
  return *this;
}

// `value` must point at an object of the C++ type that `type` describes; nothing checks this
// behind the void pointer.
Json EncodeValue(const FieldType& type, const void* value) {
  Json out;
  type.Encode(value, out);
  return out;
}

// Decodes without a source text: errors about numbers then show the value written anew rather than
// as it was spelled.
errors::Status DecodeValue(const FieldType& type, const Json& in, void* value) {
  DecodeContext ctx;
  return type.Decode(in, value, ctx);
}

// `source` must be the very text `in` was parsed from, and both must stay unchanged during the
// call, since nodes are matched to their text by address.
errors::Status DecodeValue(const FieldType& type, const Json& in, void* value, std::string_view source,
                           const DecodeOptions& opts) {
  DecodeContext ctx;
  ctx.fold_case = opts.fold_case;
  ctx.source = source;
  ctx.root = &in;
  // A budget of 0 asks for one derived from the length of the source. One copy is counted down
  // while the other keeps the limit for the error text.
  ctx.budget = ctx.budget_left = opts.budget ? opts.budget : DecodeBudget(source.size());
  return type.Decode(in, value, ctx);
}

std::optional<std::string_view> SourceText(const Json& in, DecodeContext& ctx) {
  if (!ctx.root) return std::nullopt;
  // The root is answered directly, which spares single values the index of spans.
  if (&in == ctx.root) {
    // The whole document: its text without the white space around it.
    constexpr std::string_view kSpace = " \t\n\r";
    std::string_view text = ctx.source;
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return text.substr(0, 0);
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  }
  // Made at the first request and kept in the context, so a document pays for it once, and not at
  // all when no text is needed.
  if (!ctx.spans)
    ctx.spans = std::make_shared<platform::gojson::SpanIndex>(platform::gojson::ValueSpans(ctx.source, *ctx.root));
  const auto& spans = *static_cast<const platform::gojson::SpanIndex*>(ctx.spans.get());
  // Searched by node address: a copy of a node is not found, and callers then have to write the
  // value out themselves.
  auto it = spans.find(&in);
  if (it == spans.end()) return std::nullopt;
  return it->second;
}

errors::Result<Json> ParseJSON(std::string_view text) {
  // A number such as 1e400 is kept as raw text instead of failing here, so that the error can come
  // from the decoder, with the member's path and type.
  return platform::gojson::Parse(text, {.keep_out_of_range_numbers = true});
}

errors::Status DecodeFreeForm(const Json& in, Json& out, DecodeContext& ctx) {
  // The conversion works on the copy, so the caller's tree is left alone.
  out = in;
  // Walked without recursion: free-form values nest as deep as the parser allows.
  std::vector<Json*> pending{&out};
  // The pointers stay valid because numbers are replaced in place and no array or object changes
  // its size.
  while (!pending.empty()) {
    Json& v = *pending.back();
    pending.pop_back();
    // Unsigned values above the int64 maximum become float64: 9223372036854775807 stays an
    // integer, 9223372036854775808 does not.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v = v.get<double>();
    } else if (IsWideNumber(v)) {
      // `v` belongs to the copy and so has no span, but a wide number carries its own text, which
      // NumberError tries first.
      return errors::Fail(NumberError(v, kFloat64.go_type, ctx));
    } else if (v.is_array() || v.is_object()) {
      for (auto& e : v) pending.push_back(&e);
    }
  }
  return {};
}

errors::Error TypeError(const Json& in, std::string_view go_type, const DecodeContext& ctx) {
  return UnmarshalError(platform::gojson::KindName(in), go_type, ctx);
}

// Prefers the spelling of the document: the raw text, then the source, and last the value written
// anew, which may look different from what was read.
errors::Error NumberError(const Json& in, std::string_view go_type, DecodeContext& ctx) {
  if (platform::gojson::IsRaw(in)) return NumberTextError(platform::gojson::RawText(in), go_type, ctx);
  if (auto text = SourceText(in, ctx)) return NumberTextError(*text, go_type, ctx);
  return NumberTextError(platform::gojson::Marshal(in), go_type, ctx);
}

errors::Error NumberTextError(std::string_view literal, std::string_view go_type, const DecodeContext& ctx) {
  return UnmarshalError(fmt::format("number {}", literal), go_type, ctx);
}

errors::Error BudgetError(std::string_view what, std::string_view go_type, const DecodeContext& ctx) {
  // The limit shown is the full budget, not what was left of it: ": decoded value exceeds 4096
  // bytes" for a budget of 4096.
  return UnmarshalError(what, go_type, ctx, fmt::format(": decoded value exceeds {} bytes", ctx.budget));
}

// Arrays keep their order while the objects inside them are sorted. The result is a new tree; the
// input is not changed.
Json SortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Pointers are sorted in place of the members, so no subtree is copied or moved for the sort.
  std::vector<const std::pair<const std::string, Json>*> items;
  items.reserve(v.size());
  for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
  // Keys compare byte by byte, so "B" comes before "a".
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // The keys are unique within an object and now in order, so they can be appended without a
  // search.
  for (auto* kv : items) platform::gojson::AppendMember(members, kv->first, SortedKeys(kv->second));
  return out;
}

}  // namespace pkg::api::runtime

#include "pkg/api/runtime/codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/object_builder.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"

namespace pkg::api::runtime {

namespace {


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
  if (const RecordType* r = t.record) return *r;
  return *t.elem->record;
}
const RecordType& InlineRecord(const RecordType& owner, const Field& f) { return InlineRecord(owner.Type(f)); }

// Whether field f, whose record's key text is `keys`, has the JSON key `key`, exactly or ignoring
// case.
template <bool kFolded>
bool KeyIs(const char* keys, const Field& f, std::string_view key) {
  if constexpr (kFolded) {
    return platform::gocompat::EqualFold(std::string_view(keys + f.key_at, f.key_size), key);
  } else {
    return f.key_size == key.size() && std::memcmp(keys + f.key_at, key.data(), key.size()) == 0;
  }
}

// Whether `key` names a member of `type` or of its inline records, exactly or ignoring case.
template <bool kFolded>
bool HasKey(const RecordType& type, std::string_view key) {
  const char* keys = type.keys;
  for (const Field& f : type.fields) {
    if (f.inline_record) {
      if (HasKey<kFolded>(InlineRecord(type, f), key)) return true;
    } else if (KeyIs<kFolded>(keys, f, key)) {
      return true;
    }
  }
  return false;
}

// The field for `key` in a record, looking through every inline record in declaration order;
// `rec` and `owner` become the member's owner and its type. An optional inline record is made
// present only when it holds the key, so that reading one of its keys (a null one included)
// makes it.
template <bool kFolded>
const Field* FindKey(const RecordType& type, std::string_view key, void*& rec,
                     const RecordType*& owner) {
  const char* keys = type.keys;
  for (const Field& f : type.fields) {
    if (f.inline_record) {
      const FieldType& ft = type.Type(f);
      const RecordType& inner_type = InlineRecord(ft);
      if (!HasKey<kFolded>(inner_type, key)) continue;
      void* inner = ft.record ? f.Member(rec) : ft.ops->emplace(f.Member(rec));
      const Field* found = FindKey<kFolded>(inner_type, key, inner, owner);
      rec = inner;
      return found;
    }
    if (KeyIs<kFolded>(keys, f, key)) {
      owner = &type;
      return &f;
    }
  }
  return nullptr;
}

void EncodeFields(const RecordType& type, const void* rec, Json& out) {
  auto& obj = out.get_ref<Json::object_t&>();
  const char* keys = type.keys;
  for (const Field& f : type.fields) {
    void* m = f.Member(const_cast<void*>(rec));
    const FieldType& ft = type.Type(f);
    if (f.inline_record) {
      // An absent optional inline record contributes no key.
      if (ft.record) {
        EncodeFields(*ft.record, m, out);
      } else if (ft.ops->present(m)) {
        EncodeFields(*ft.elem->record, ft.ops->get(m), out);
      }
      continue;
    }
    if (f.omit == Omit::kEmpty && ft.Empty(m)) continue;
    if (f.omit == Omit::kZero && ft.Zero(m)) continue;
    Json j;
    ft.Encode(m, j);
    // Grown without copying the members (and their trees); no room is kept for members left out.
    platform::gojson::RoomForOneMore(obj);
    obj.emplace(std::string(keys + f.key_at, f.key_size), std::move(j));
  }
}


template <typename I>
void EncodeInt(const FieldType&, const void* value, Json& out) {
  out = static_cast<std::int64_t>(*static_cast<const I*>(value));
}
template <typename I>
errors::Status DecodeInt(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_number()) return errors::Fail(TypeError(in, self.go_type, ctx));
  if (in.is_number_float()) return errors::Fail(NumberError(in, self.go_type, ctx));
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
  if (!in.is_number()) return errors::Fail(TypeError(in, self.go_type, ctx));
  *static_cast<double*>(value) = in.get<double>();
  return {};
}
bool FloatEmpty(const FieldType&, const void* value) { return *static_cast<const double*>(value) == 0; }

void EncodeJson(const FieldType&, const void* value, Json& out) {
  out = static_cast<const JsonValue*>(value)->get();
}
errors::Status DecodeJson(const FieldType&, const Json& in, void* value, DecodeContext&) {
  static_cast<JsonValue*>(value)->get() = in;
  return {};
}
bool JsonEmpty(const FieldType&, const void* value) { return static_cast<const JsonValue*>(value)->IsNull(); }

Json MapObject(const AnyMap::Values& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out.emplace(k, SortedKeys(v));
  return out;
}

void EncodeAnyMap(const FieldType&, const void* value, Json& out) {
  const auto* v = static_cast<const AnyMap*>(value)->values();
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
  auto& v = m.emplace();
  for (const auto& [k, e] : in.items()) v[k] = e;
  return {};
}
bool AnyMapEmpty(const FieldType&, const void* value) {
  const auto* v = static_cast<const AnyMap*>(value)->values();
  return !v || v->empty();
}
bool AnyMapAbsent(const FieldType&, const void* value) { return !static_cast<const AnyMap*>(value)->present(); }

// Untyped JSON numbers as Go's decoder gives them for interface{} values: float64.
void NumbersToFloat(Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) NumbersToFloat(e);
  }
}

}  // namespace

namespace detail {

void EncodeRecord(const FieldType& self, const void* value, Json& out) {
  out = Json::object();
  EncodeFields(*self.record, value, out);
}

errors::Status DecodeRecord(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_object()) return errors::Fail(TypeError(in, self.go_type, ctx));
  // Plain iterators keep this frame small: records that hold records of their own type recurse
  // through it once per level of the document.
  const auto& members = in.get_ref<const Json::object_t&>();
  const RecordType& rec = *self.record;
  const std::string_view name = rec.name;
  for (auto it = members.begin(); it != members.end(); ++it) {
    void* owner = value;
    const RecordType* owner_type = nullptr;
    const Field* f = FindKey<false>(rec, it->first, owner, owner_type);
    if (!f && ctx.fold_case) {
      owner = value;
      f = FindKey<true>(rec, it->first, owner, owner_type);
    }
    if (!f) continue;
    auto saved = ctx.record;
    ctx.record = name;
    ctx.keys.push_back(it->first);
    const FieldType& ft = owner_type->Type(*f);
    auto st = ft.Decode(it->second, f->Member(owner), ctx);
    ctx.keys.pop_back();
    ctx.record = saved;
    if (!st) return st;
  }
  return {};
}

const Field* FindField(const RecordType& type, std::string_view key, bool folded, void*& rec,
                       const RecordType*& owner) {
  return folded ? FindKey<true>(type, key, rec, owner) : FindKey<false>(type, key, rec, owner);
}

bool NeverEmpty(const FieldType&, const void*) { return false; }

bool RecordZero(const FieldType& self, const void* value) {
  for (const Field& f : self.record->fields) {
    const FieldType& ft = self.record->Type(f);
    if (!ft.Zero(f.Member(value))) return false;
  }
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
  if (self.ops->elem_size)
    if (auto st = Spend(ctx, 1, self.ops->elem_size, platform::gojson::KindName(in), self.elem->go_type); !st)
      return st;
  return self.elem->Decode(in, self.ops->emplace(value), ctx);
}

bool Absent(const FieldType& self, const void* value) { return !self.ops->present(value); }

bool AbsentOrEmpty(const FieldType& self, const void* value) {
  if (!self.ops->present(value)) return true;
  const void* content = self.ops->get(value);
  if (self.ops->IsList()) return self.ops->size(content) == 0;
  bool empty = true;
  self.ops->each(content, [](void* ctx, const std::string&, const void*) { *static_cast<bool*>(ctx) = false; }, &empty);
  return empty;
}

void EncodeList(const FieldType& self, const void* value, Json& out) {
  if (!self.ops->present(value)) {
    out = nullptr;
    return;
  }
  const ContainerOps& ops = *self.ops;
  const FieldType& elem = *self.elem;
  auto* content = const_cast<void*>(ops.get(value));
  std::size_t n = ops.size(content);
  out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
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
  if (auto st = Spend(ctx, in.size(), ops.elem_size, "array", self.go_type); !st) return st;
  void* content = ops.emplace(value);
  ops.resize(content, in.size());
  char* at = in.empty() ? nullptr : static_cast<char*>(ops.data(content));
  for (const auto& e : in) {
    if (auto st = elem.Decode(e, at, ctx); !st) return st;
    at += ops.elem_size;
  }
  return {};
}

namespace {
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
  MapEncodeState st{self.elem, &out};
  self.ops->each(
      self.ops->get(value),
      [](void* ctx, const std::string& key, const void* v) {
        auto& s = *static_cast<MapEncodeState*>(ctx);
        Json j;
        s.elem->Encode(v, j);
        s.out->get_ref<Json::object_t&>().emplace(key, std::move(j));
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
    if (auto st = Spend(ctx, 1, ops.elem_size, "object", self.go_type); !st) return st;
    if (auto st = elem.Decode(e, ops.slot(content, k), ctx); !st) return st;
  }
  return {};
}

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

const FieldType kString = TextType("string");
const FieldType kBool = BoolType("bool");
const FieldType kInt32{"int32", &kInt32Form};
const FieldType kInt64{"int64", &kInt64Form};
const FieldType kFloat64{"float64", &kFloat64Form};
const FieldType kJson{"interface {}", &kJsonForm};
const FieldType kAnyMap{"map[string]interface {}", &kAnyMapForm};

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const Json& v) : v_(std::make_unique<Json>(v)) {}
JsonValue::JsonValue(const JsonValue& other) : v_(other.v_ ? std::make_unique<Json>(*other.v_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) v_ = other.v_ ? std::make_unique<Json>(*other.v_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const Json& JsonValue::get() const {
  static const Json kNull;
  return v_ ? *v_ : kNull;
}
Json& JsonValue::get() {
  if (!v_) v_ = std::make_unique<Json>();
  return *v_;
}
bool JsonValue::IsNull() const { return !v_ || v_->is_null() || v_->is_discarded(); }

AnyMap::AnyMap() = default;
AnyMap::AnyMap(Values values) : v_(std::make_unique<Values>(std::move(values))) {}
AnyMap::AnyMap(const AnyMap& other) { *this = other; }
AnyMap::AnyMap(AnyMap&& other) noexcept = default;
AnyMap& AnyMap::operator=(AnyMap&& other) noexcept = default;
AnyMap::~AnyMap() = default;

AnyMap::Values& AnyMap::emplace() {
  if (!v_) v_ = std::make_unique<Values>();
  return *v_;
}

void AnyMap::reset() { v_.reset(); }

AnyMap& AnyMap::operator=(const AnyMap& other) {
  if (this == &other) return *this;
  if (!other.v_) {
    v_.reset();
    return *this;
  }
  auto copy = std::make_unique<Values>();
  auto text = platform::gojson::TryMarshal(MapObject(*other.v_));
  if (text) {
    if (auto parsed = platform::gojson::Parse(*text); parsed && parsed->is_object()) {
      for (auto& [k, v] : parsed->items()) {
        NumbersToFloat(v);
        copy->emplace(k, std::move(v));
      }
    }
  }
  v_ = std::move(copy);
  return *this;
}

Json EncodeValue(const FieldType& type, const void* value) {
  Json out;
  type.Encode(value, out);
  return out;
}

errors::Status DecodeValue(const FieldType& type, const Json& in, void* value) {
  DecodeContext ctx;
  return type.Decode(in, value, ctx);
}

errors::Status DecodeValue(const FieldType& type, const Json& in, void* value, std::string_view source,
                           const DecodeOptions& opts) {
  DecodeContext ctx;
  ctx.fold_case = opts.fold_case;
  ctx.source = source;
  ctx.root = &in;
  ctx.budget = ctx.budget_left = opts.budget ? opts.budget : DecodeBudget(source.size());
  return type.Decode(in, value, ctx);
}

std::optional<std::string_view> SourceText(const Json& in, DecodeContext& ctx) {
  if (!ctx.root) return std::nullopt;
  if (&in == ctx.root) {
    // The whole document: its text without the white space around it.
    constexpr std::string_view kSpace = " \t\n\r";
    std::string_view text = ctx.source;
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return text.substr(0, 0);
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  }
  if (!ctx.spans)
    ctx.spans = std::make_shared<platform::gojson::SpanIndex>(platform::gojson::ValueSpans(ctx.source, *ctx.root));
  const auto& spans = *static_cast<const platform::gojson::SpanIndex*>(ctx.spans.get());
  auto it = spans.find(&in);
  if (it == spans.end()) return std::nullopt;
  return it->second;
}

errors::Result<Json> ParseJSON(std::string_view text) { return platform::gojson::Parse(text); }

errors::Error TypeError(const Json& in, std::string_view go_type, const DecodeContext& ctx) {
  return UnmarshalError(platform::gojson::KindName(in), go_type, ctx);
}

errors::Error NumberError(const Json& in, std::string_view go_type, const DecodeContext& ctx) {
  return UnmarshalError("number " + platform::gojson::Marshal(in), go_type, ctx);
}

errors::Error BudgetError(std::string_view what, std::string_view go_type, const DecodeContext& ctx) {
  return UnmarshalError(what, go_type, ctx, fmt::format(": decoded value exceeds {} bytes", ctx.budget));
}

Json SortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const std::pair<const std::string, Json>*> items;
  items.reserve(v.size());
  for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (auto* kv : items) out.emplace(kv->first, SortedKeys(kv->second));
  return out;
}

}  // namespace pkg::api::runtime

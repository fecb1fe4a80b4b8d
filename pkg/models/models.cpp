/*
 * Converts infrastructure records to and from JSON and checks their values. Encoding builds an
 * ordered JSON object per record; decoding parses the text and looks up each key in the record's
 * Codec table, whose readers fill the members. A DecodeContext travels through the nested readers
 * so that a type error can name the record and the path of keys. Decoding fills a fresh record and
 * replaces the target only on success. Validation is a separate step that decoding does not run;
 * its failures are gathered in a composite error, and field names gain a prefix on the way out of
 * nested records.
 */
#include "pkg/models/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>

#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/parse.h"

namespace pkg::models {

namespace {

using Json = nlohmann::ordered_json;

// ---- Enumeration tables, read from their JSON texts once.

std::vector<std::string> DecodeEnum(const char* text) {
  auto v = ::platform::gojson::Parse(text);
  // The texts are constants of this program, so one that does not parse to an array is a
  // programming error and stops the process. An element that is not a string makes get throw
  // instead.
  if (!v || !v->is_array()) {
    std::fprintf(stderr, "models: bad enumeration table %s\n", text);
    std::abort();
  }
  std::vector<std::string> out;
  for (const auto& item : *v) out.push_back(item.get<std::string>());
  return out;
}

// ---- Encoding.

void PutText(Json& out, const char* key, const std::string& v) {
  // An empty string leaves its key out. Decoding a text without the key gives an empty string
  // again, so nothing is lost in a round trip, but empty and absent cannot be told apart.
  if (!v.empty()) out[key] = v;
}

// Keeps three states apart: a missing list becomes null, an empty one [], and a null pointer
// inside a list becomes a null element, so the other items keep their positions.
template <typename Record, typename ToJson>
Json ListJson(const std::optional<std::vector<std::shared_ptr<Record>>>& list, ToJson to_json) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const auto& item : *list) arr.push_back(item ? to_json(*item) : Json(nullptr));
  return arr;
}

errors::Result<std::string> Encode(const Json& v) { return ::platform::gojson::TryMarshal(v); }

// ---- Decoding, with the messages of Go's decoder.

struct DecodeContext {
  std::string_view record;  ///< the innermost record being read
  // The matched keys from the outermost record down to the current value. ReadObject pushes and
  // pops them; list indexes are not part of the path.
  std::vector<std::string> keys;
};

// Joins the keys with dots behind the innermost record's name. For a region read from
// {"tags":[{"name":5}]} the keys are "tags" and "name" and the record is NimbaraTag, so the
// message ends in "Go struct field NimbaraTag.tags.name of type string".
errors::Error TypeError(const Json& v, const DecodeContext& ctx, std::string_view type) {
  std::string path;
  for (const auto& k : ctx.keys) path += (path.empty() ? "" : ".") + k;
  return errors::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                 ::platform::gojson::KindName(v), ctx.record, path, type));
}

/// The JSON keys of a record and what to do with each; keys match exactly, else ignoring case.
template <typename Record>
struct FieldReader {
  const char* key;
  // A plain function pointer, so a reader cannot capture anything: what it needs has to come
  // through its three arguments.
  errors::Status (*read)(const Json& v, Record& r, DecodeContext& ctx);
};

// Walks the input's keys in their order, not the table's, and stops at the first failure, by which
// time earlier keys have already changed `r`. Keys without a table entry are skipped. "name" and
// "NAME" both lead to the same member, so when an object has both, the later string wins.
template <typename Record>
errors::Status ReadObject(const Json& obj, Record& r, DecodeContext& ctx,
                          std::span<const FieldReader<Record>> fields) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const FieldReader<Record>* match = nullptr;
    // The whole table is searched for an exact match before case is ignored, so a loose match
    // cannot take a key that another entry spells exactly.
    for (const auto& f : fields)
      if (it.key() == f.key) match = &f;
    if (!match)
      for (const auto& f : fields)
        if (::platform::gocompat::EqualFold(it.key(), f.key)) {
          match = &f;
          break;
        }
    if (!match) continue;
    // The table's spelling goes on the path, not the input's: a wrong value under "NAME" is
    // reported as "name".
    ctx.keys.push_back(match->key);
    auto st = match->read(it.value(), r, ctx);
    // Popped before the status is tested, so the path is balanced on failure as well.
    ctx.keys.pop_back();
    if (!st) return st;
  }
  return {};
}

// Null counts as success and leaves `out` as it was, unlike in ReadList, where null clears the
// list.
errors::Status ReadText(const Json& v, std::string& out, DecodeContext& ctx) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errors::Fail(TypeError(v, ctx, "string"));
  out = v.get<std::string>();
  return {};
}

// Makes one table entry for a string member. It is a macro because the member's name has to be
// written into the body of a lambda without captures.
#define OZV_TEXT_FIELD(Record, key, member)                                                      \
  FieldReader<Record> {                                                                          \
    key, [](const Json& v, Record& r, DecodeContext& ctx) { return ReadText(v, r.member, ctx); } \
  }

// Left undefined on purpose of lookup: a record without a specialization does not compile in
// ReadRecord or Decode. A specialization supplies kName for the messages and Fields() for the key
// table, and must be declared before the code that first needs it.
template <typename Record>
struct Codec;

template <typename Record>
errors::Status ReadRecord(const Json& v, Record& r, DecodeContext& ctx, std::string_view type) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Fail(TypeError(v, ctx, type));
  auto outer = ctx.record;
  ctx.record = Codec<Record>::kName;
  auto st = ReadObject<Record>(v, r, ctx, Codec<Record>::Fields());
  // The context is shared with the caller, whose remaining keys must be reported under its own
  // name, so the name is restored before returning success or failure alike.
  ctx.record = outer;
  return st;
}

// Null clears the list and [] gives an empty one, which matches what ListJson writes. The items
// are collected on the side, so a failing item leaves `out` unchanged.
template <typename Record>
errors::Status ReadList(const Json& v, std::optional<std::vector<std::shared_ptr<Record>>>& out,
                        DecodeContext& ctx) {
  const std::string type = fmt::format("[]*models.{}", Codec<Record>::kName);
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return errors::Fail(TypeError(v, ctx, type));
  std::vector<std::shared_ptr<Record>> items;
  for (const auto& item : v) {
    if (item.is_null()) {
      // A null element keeps its place as a null pointer, so the indexes agree with the input.
      // SameItems, ListJson and ValidateItems allow for such pointers.
      items.push_back(nullptr);
      continue;
    }
    auto rec = std::make_shared<Record>();
    // An element of the wrong kind is reported with the list's key and the item's type:
    // {"tags":[5]} in a region gives NimbaraRegion.tags and models.NimbaraTag, without the index.
    if (auto st = ReadRecord(item, *rec, ctx, fmt::format("models.{}", Codec<Record>::kName)); !st)
      return st;
    items.push_back(std::move(rec));
  }
  out = std::move(items);
  return {};
}

// Replaces `into` as a whole and does not merge: members absent from the text end up at their
// defaults. On a parse or type error `into` keeps its old contents. A text that is just null
// succeeds and gives a default record.
template <typename Record>
errors::Status Decode(std::string_view data, Record& into) {
  auto v = ::platform::gojson::Parse(data);
  if (!v) return errors::Fail(v.error());
  Record fresh;
  if (!v->is_null()) {
    // Handled apart from TypeError because at the top there is no field or key path to name.
    if (!v->is_object())
      return errors::Fail(
          errors::New(fmt::format("json: cannot unmarshal {} into Go value of type models.{}",
                                  ::platform::gojson::KindName(*v), Codec<Record>::kName)));
    DecodeContext ctx{Codec<Record>::kName, {}};
    if (auto st = ReadObject<Record>(*v, fresh, ctx, Codec<Record>::Fields()); !st) return st;
  }
  into = std::move(fresh);
  return {};
}

// Compares by value and by position: two pointers to equal records match, and a null pointer
// matches just another null. A missing list differs from an empty one, as it does in the JSON.
template <typename Record>
bool SameItems(const std::optional<std::vector<std::shared_ptr<Record>>>& a,
               const std::optional<std::vector<std::shared_ptr<Record>>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (bool(x) != bool(y) || (x && !(*x == *y))) return false;
  }
  return true;
}

/// The failures as one composite error; the failures of a nested composite join the list.
errors::Status Composite(const std::vector<errors::Error>& errs) {
  std::vector<errors::Error> flat;
  for (const auto& e : errs) {
    // One level of unfolding is enough for the composites made here: this function stores a flat
    // list, and PrefixFieldName keeps the shape of the one it is given.
    if (dynamic_cast<const CompositeValidationError*>(e.Impl())) {
      for (const auto& inner : e.Unwrap()) flat.push_back(inner);
    } else {
      flat.push_back(e);
    }
  }
  // No failures means success, so a caller can gather errors in a vector and pass it on without
  // testing whether it is empty.
  if (flat.empty()) return {};
  return errors::Fail(errors::Error(std::make_shared<CompositeValidationError>(std::move(flat))));
}

/// The first failing item of a list, its field names prefixed with "<list>.<index>".
template <typename Record>
std::optional<errors::Error> ValidateItems(
    const std::optional<std::vector<std::shared_ptr<Record>>>& list, std::string_view name,
    const FormatRegistry* formats) {
  // A missing list has nothing to check and passes; null items are skipped but still count in the
  // index.
  if (!list) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& item = (*list)[i];
    if (!item) continue;
    if (auto st = item->Validate(formats); !st)
      return PrefixFieldName(st.error(), fmt::format("{}.{}", name, i));
  }
  return std::nullopt;
}

// ---- Per-record codecs.

Json ToJson(const OSInfo& r) {
  // The object keeps its keys in the order they are put, so the order of these calls matters to
  // the output. A record with nothing set gives an empty object.
  Json out = Json::object();
  PutText(out, "arch", r.arch);
  PutText(out, "name", r.name);
  PutText(out, "version", r.version);
  return out;
}
Json ToJson(const NimbaraResourcePool& r) {
  Json out = Json::object();
  PutText(out, "moid", r.moid);
  PutText(out, "name", r.name);
  return out;
}
Json ToJson(const NimbaraTag& r) {
  Json out = Json::object();
  PutText(out, "name", r.name);
  PutText(out, "uid", r.uid);
  return out;
}
Json ToJson(const NimbaraCluster& r) {
  Json out = Json::object();
  PutText(out, "moid", r.moid);
  PutText(out, "name", r.name);
  // Assigned directly and not left out when missing: the key is there with null. The lambda is
  // needed because ToJson is overloaded, and its bare name would not tell ListJson's template
  // which overload to take.
  out["resourcePools"] =
      ListJson(r.resource_pools, [](const NimbaraResourcePool& p) { return ToJson(p); });
  return out;
}
// Works for a record with `moid` and `name` members; the datacenter, datastore and folder records
// use it through OZV_PLAIN_OPERATIONS.
template <typename Record>
Json MoidNameJson(const Record& r) {
  Json out = Json::object();
  PutText(out, "moid", r.moid);
  PutText(out, "name", r.name);
  return out;
}
template <typename Record>
Json GroupJson(const Record& r) {
  Json out = Json::object();
  PutText(out, "cluster", r.cluster);
  PutText(out, "clusterMoid", r.cluster_moid);
  PutText(out, "name", r.name);
  return out;
}
Json ToJson(const NimbaraManagementObject& r) {
  Json out = Json::object();
  PutText(out, "moid", r.moid);
  PutText(out, "name", r.name);
  PutText(out, "parentMoid", r.parent_moid);
  PutText(out, "path", r.path);
  PutText(out, "resourceType", r.resource_type);
  return out;
}
Json ToJson(const NimbaraNetwork& r) {
  Json out = Json::object();
  PutText(out, "displayName", r.display_name);
  PutText(out, "moid", r.moid);
  PutText(out, "name", r.name);
  return out;
}
template <typename Record>
Json TaggedJson(const Record& r) {
  Json out = Json::object();
  PutText(out, "name", r.name);
  // Present even without a list, as null, whereas the empty strings around it are left out.
  out["tags"] = ListJson(r.tags, [](const NimbaraTag& t) { return ToJson(t); });
  PutText(out, "uid", r.uid);
  return out;
}
Json ToJson(const NimbaraVirtualMachine& r) {
  Json out = Json::object();
  // Three states are kept: true, false and null for unset. The reader turns null back into unset,
  // which Validate then reports as a missing required field.
  out["isTemplate"] = r.is_template ? Json(*r.is_template) : Json(nullptr);
  PutText(out, "k8sVersion", r.k8s_version);
  PutText(out, "moid", r.moid);
  PutText(out, "name", r.name);
  // Left out when absent. One that is present with empty strings is written as {} and comes back
  // as present, so the two cases stay distinct.
  if (r.os_info) out["osInfo"] = ToJson(*r.os_info);
  return out;
}

// Stringizing the record's name gives kName, so the class name itself appears in the decoding
// messages; renaming a class changes them.
#define OZV_MOID_NAME_CODEC(Record)                                                       \
  template <>                                                                             \
  struct Codec<Record> {                                                                  \
    static constexpr std::string_view kName = #Record;                                    \
    static std::span<const FieldReader<Record>> Fields() {                                \
      static const FieldReader<Record> fields[] = {OZV_TEXT_FIELD(Record, "moid", moid),  \
                                                   OZV_TEXT_FIELD(Record, "name", name)}; \
      return fields;                                                                      \
    }                                                                                     \
  };
OZV_MOID_NAME_CODEC(NimbaraResourcePool)
OZV_MOID_NAME_CODEC(NimbaraDatacenter)
OZV_MOID_NAME_CODEC(NimbaraDatastore)
OZV_MOID_NAME_CODEC(NimbaraFolder)
#undef OZV_MOID_NAME_CODEC

#define OZV_GROUP_CODEC(Record)                                \
  template <>                                                  \
  struct Codec<Record> {                                       \
    static constexpr std::string_view kName = #Record;         \
    static std::span<const FieldReader<Record>> Fields() {     \
      static const FieldReader<Record> fields[] = {            \
          OZV_TEXT_FIELD(Record, "cluster", cluster),          \
          OZV_TEXT_FIELD(Record, "clusterMoid", cluster_moid), \
          OZV_TEXT_FIELD(Record, "name", name)};               \
      return fields;                                           \
    }                                                          \
  };
OZV_GROUP_CODEC(NimbaraHostGroup)
OZV_GROUP_CODEC(NimbaraVMGroup)
#undef OZV_GROUP_CODEC

template <>
struct Codec<OSInfo> {
  static constexpr std::string_view kName = "OSInfo";
  static std::span<const FieldReader<OSInfo>> Fields() {
    // Static because the returned span merely points at the array, which has to outlive the call.
    static const FieldReader<OSInfo> fields[] = {OZV_TEXT_FIELD(OSInfo, "arch", arch),
                                                 OZV_TEXT_FIELD(OSInfo, "name", name),
                                                 OZV_TEXT_FIELD(OSInfo, "version", version)};
    return fields;
  }
};

template <>
struct Codec<NimbaraTag> {
  static constexpr std::string_view kName = "NimbaraTag";
  static std::span<const FieldReader<NimbaraTag>> Fields() {
    static const FieldReader<NimbaraTag> fields[] = {OZV_TEXT_FIELD(NimbaraTag, "name", name),
                                                     OZV_TEXT_FIELD(NimbaraTag, "uid", uid)};
    return fields;
  }
};

template <>
struct Codec<NimbaraCluster> {
  static constexpr std::string_view kName = "NimbaraCluster";
  static std::span<const FieldReader<NimbaraCluster>> Fields() {
    static const FieldReader<NimbaraCluster> fields[] = {
        OZV_TEXT_FIELD(NimbaraCluster, "moid", moid),
        OZV_TEXT_FIELD(NimbaraCluster, "name", name),
        {"resourcePools", [](const Json& v, NimbaraCluster& r, DecodeContext& ctx) {
           // Errors inside an item are reported under NimbaraResourcePool with a path starting
           // with resourcePools, as this key is already on ctx.keys.
           return ReadList(v, r.resource_pools, ctx);
         }}};
    return fields;
  }
};

template <>
struct Codec<NimbaraManagementObject> {
  static constexpr std::string_view kName = "NimbaraManagementObject";
  static std::span<const FieldReader<NimbaraManagementObject>> Fields() {
    static const FieldReader<NimbaraManagementObject> fields[] = {
        OZV_TEXT_FIELD(NimbaraManagementObject, "moid", moid),
        OZV_TEXT_FIELD(NimbaraManagementObject, "name", name),
        OZV_TEXT_FIELD(NimbaraManagementObject, "parentMoid", parent_moid),
        OZV_TEXT_FIELD(NimbaraManagementObject, "path", path),
        OZV_TEXT_FIELD(NimbaraManagementObject, "resourceType", resource_type)};
    return fields;
  }
};

template <>
struct Codec<NimbaraNetwork> {
  static constexpr std::string_view kName = "NimbaraNetwork";
  static std::span<const FieldReader<NimbaraNetwork>> Fields() {
    static const FieldReader<NimbaraNetwork> fields[] = {
        OZV_TEXT_FIELD(NimbaraNetwork, "displayName", display_name),
        OZV_TEXT_FIELD(NimbaraNetwork, "moid", moid), OZV_TEXT_FIELD(NimbaraNetwork, "name", name)};
    return fields;
  }
};

#define OZV_TAGGED_CODEC(Record)                                                                   \
  template <>                                                                                      \
  struct Codec<Record> {                                                                           \
    static constexpr std::string_view kName = #Record;                                             \
    static std::span<const FieldReader<Record>> Fields() {                                         \
      static const FieldReader<Record> fields[] = {                                                \
          OZV_TEXT_FIELD(Record, "name", name),                                                    \
          {"tags",                                                                                 \
           [](const Json& v, Record& r, DecodeContext& ctx) { return ReadList(v, r.tags, ctx); }}, \
          OZV_TEXT_FIELD(Record, "uid", uid)};                                                     \
      return fields;                                                                               \
    }                                                                                              \
  };
OZV_TAGGED_CODEC(NimbaraRegion)
OZV_TAGGED_CODEC(NimbaraZone)
#undef OZV_TAGGED_CODEC

template <>
struct Codec<NimbaraVirtualMachine> {
  static constexpr std::string_view kName = "NimbaraVirtualMachine";
  static std::span<const FieldReader<NimbaraVirtualMachine>> Fields() {
    static const FieldReader<NimbaraVirtualMachine> fields[] = {
        {"isTemplate",
         [](const Json& v, NimbaraVirtualMachine& r, DecodeContext& ctx) -> errors::Status {
           if (v.is_null()) {
             r.is_template.reset();
             return {};
           }
           // No conversion is tried: 1 or "true" is an error, just as a number is for a string
           // field.
           if (!v.is_boolean()) return errors::Fail(TypeError(v, ctx, "bool"));
           r.is_template = v.get<bool>();
           return {};
         }},
        OZV_TEXT_FIELD(NimbaraVirtualMachine, "k8sVersion", k8s_version),
        OZV_TEXT_FIELD(NimbaraVirtualMachine, "moid", moid),
        OZV_TEXT_FIELD(NimbaraVirtualMachine, "name", name),
        {"osInfo",
         [](const Json& v, NimbaraVirtualMachine& r, DecodeContext& ctx) -> errors::Status {
           if (v.is_null()) {
             r.os_info.reset();
             return {};
           }
           // Starts from the value already there, so two keys that differ in case are merged:
           // {"osInfo":{"arch":"a"},"OSINFO":{"name":"b"}} gives a record with both. Working on a
           // copy leaves r.os_info unchanged when reading fails.
           OSInfo info = r.os_info.value_or(OSInfo{});
           if (auto st = ReadRecord(v, info, ctx, "models.OSInfo"); !st) return st;
           r.os_info = std::move(info);
           return {};
         }}};
    return fields;
  }
};

#undef OZV_TEXT_FIELD

}  // namespace

// ---- Validation errors.

std::string ValidationError::Message() const {
  // An unset isTemplate reads "isTemplate in body is required". Without a name the subject is the
  // place alone, as in "body should be one of [none cluster hostgroup]".
  std::string subject = name_.empty() ? in_ : fmt::format("{} in {}", name_, in_);
  if (rule_ == Rule::kRequired) return subject + " is required";
  return fmt::format("{} should be one of [{}]", subject, fmt::join(values_, " "));
}

// The heading is followed by one line per error, in the order of the list.
std::string CompositeValidationError::Message() const {
  std::string out = "validation failure list:";
  for (const auto& e : errs_) out += "\n" + e.Message();
  return out;
}

// Returns a new error and leaves the given one as it is. With the prefix "tags.1" the name "uid"
// becomes "tags.1.uid", and an empty name becomes "tags.1" with no trailing dot. A composite has
// the prefix put on its members one by one; an error of another kind comes back unchanged, without
// the prefix.
errors::Error PrefixFieldName(const errors::Error& err, std::string_view prefix) {
  if (const auto* v = dynamic_cast<const ValidationError*>(err.Impl())) {
    std::string name =
        v->name().empty() ? std::string(prefix) : fmt::format("{}.{}", prefix, v->name());
    return errors::Error(
        std::make_shared<ValidationError>(v->rule(), std::move(name), v->in(), v->values()));
  }
  if (const auto* c = dynamic_cast<const CompositeValidationError*>(err.Impl())) {
    std::vector<errors::Error> inner;
    for (const auto& e : c->Unwrap()) inner.push_back(PrefixFieldName(e, prefix));
    return errors::Error(std::make_shared<CompositeValidationError>(std::move(inner)));
  }
  return err;
}

// ---- Enumerations.

const std::vector<std::string>& IdentityManagementTypes() {
  // Decoded at the first call and kept until the program ends, so callers may hold the reference.
  // The order of the values is the order in which a validation message lists them.
  static const auto values = DecodeEnum(R"(["oidc","ldap","none"])");
  return values;
}
const std::vector<std::string>& NimbaraAZTypeValues() {
  static const auto values = DecodeEnum(R"(["none","cluster","hostgroup"])");
  return values;
}
const std::vector<std::string>& ManagementObjectResourceTypes() {
  static const auto values = DecodeEnum(
      R"(["datacenter","cluster","hostgroup","folder","respool","vm","datastore","host","network"])");
  return values;
}
const std::vector<std::string>& RegionalClusterZoneTypes() {
  static const auto values = DecodeEnum(R"(["none","cluster","hostgroup"])");
  return values;
}

errors::Status NimbaraAZType::Validate(const FormatRegistry*) const {
  const auto& allowed = NimbaraAZTypeValues();
  // The comparison is exact, so "Cluster" fails, and so does an empty value, which is not in the
  // table.
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  // The name is empty because the value is itself the whole body and no field can be named; an
  // enclosing record can add one through PrefixFieldName.
  return Composite({errors::Error(
      std::make_shared<ValidationError>(ValidationError::Rule::kEnum, "", "body", allowed))});
}

// ---- Operations of the records.

#define OZV_PLAIN_OPERATIONS(Record, to_json)                                                  \
  errors::Status Record::Validate(const FormatRegistry*) const { return {}; }                  \
  errors::Result<std::string> Record::MarshalBinary() const { return Encode(to_json(*this)); } \
  errors::Status Record::UnmarshalBinary(std::string_view data) { return Decode(data, *this); }

// The second argument picks the encoder: a ToJson overload, or a shared template for records with
// the same members. Validate succeeds for these records whatever they hold, so a rule for one of
// them means taking it out of this list and writing its operations by hand.
OZV_PLAIN_OPERATIONS(OSInfo, ToJson)
OZV_PLAIN_OPERATIONS(NimbaraResourcePool, ToJson)
OZV_PLAIN_OPERATIONS(NimbaraDatacenter, MoidNameJson)
OZV_PLAIN_OPERATIONS(NimbaraDatastore, MoidNameJson)
OZV_PLAIN_OPERATIONS(NimbaraFolder, MoidNameJson)
OZV_PLAIN_OPERATIONS(NimbaraHostGroup, GroupJson)
OZV_PLAIN_OPERATIONS(NimbaraNetwork, ToJson)
OZV_PLAIN_OPERATIONS(NimbaraTag, ToJson)
OZV_PLAIN_OPERATIONS(NimbaraVMGroup, GroupJson)
#undef OZV_PLAIN_OPERATIONS

errors::Status NimbaraManagementObject::Validate(const FormatRegistry*) const {
  const auto& allowed = ManagementObjectResourceTypes();
  // The field is optional: an empty resource_type passes, unlike an empty NimbaraAZType, and
  // PutText leaves it out of the JSON.
  if (resource_type.empty() ||
      std::find(allowed.begin(), allowed.end(), resource_type) != allowed.end())
    return {};
  return Composite({errors::Error(std::make_shared<ValidationError>(
      ValidationError::Rule::kEnum, "resourceType", "body", allowed))});
}
errors::Result<std::string> NimbaraManagementObject::MarshalBinary() const {
  return Encode(ToJson(*this));
}
errors::Status NimbaraManagementObject::UnmarshalBinary(std::string_view data) {
  return Decode(data, *this);
}

// Gathers the failures of both checks before returning, where ValidateItems stops at the first
// failing item.
errors::Status NimbaraVirtualMachine::Validate(const FormatRegistry* formats) const {
  std::vector<errors::Error> errs;
  // Tests whether a value is present, not what it is: an explicit false passes.
  if (!is_template)
    errs.push_back(errors::Error(
        std::make_shared<ValidationError>(ValidationError::Rule::kRequired, "isTemplate", "body")));
  if (os_info)
    if (auto st = os_info->Validate(formats); !st)
      errs.push_back(PrefixFieldName(st.error(), "osInfo"));
  return Composite(errs);
}
errors::Result<std::string> NimbaraVirtualMachine::MarshalBinary() const {
  return Encode(ToJson(*this));
}
errors::Status NimbaraVirtualMachine::UnmarshalBinary(std::string_view data) {
  return Decode(data, *this);
}

// Needs its own operator because the pools are held by pointer: comparing the pointers would make
// two separately decoded but equal clusters differ. The order of the pools counts.
bool NimbaraCluster::operator==(const NimbaraCluster& o) const {
  return moid == o.moid && name == o.name && SameItems(resource_pools, o.resource_pools);
}
errors::Status NimbaraCluster::Validate(const FormatRegistry* formats) const {
  // Goes through Composite although there is a single error: if the item's error is itself a
  // composite, its members are lifted out and not nested.
  if (auto err = ValidateItems(resource_pools, "resourcePools", formats)) return Composite({*err});
  return {};
}
errors::Result<std::string> NimbaraCluster::MarshalBinary() const { return Encode(ToJson(*this)); }
errors::Status NimbaraCluster::UnmarshalBinary(std::string_view data) {
  return Decode(data, *this);
}

// Gives the region and the zone the same operations, so a change here reaches both. Members are
// compared by value, tags in their order. The list name "tags" in Validate is the JSON key, so
// that failures point at the field as it is written in the text.
#define OZV_TAGGED_OPERATIONS(Record)                                                             \
  bool Record::operator==(const Record& o) const {                                                \
    return name == o.name && uid == o.uid && SameItems(tags, o.tags);                             \
  }                                                                                               \
  errors::Status Record::Validate(const FormatRegistry* formats) const {                          \
    if (auto err = ValidateItems(tags, "tags", formats)) return Composite({*err});                \
    return {};                                                                                    \
  }                                                                                               \
  errors::Result<std::string> Record::MarshalBinary() const { return Encode(TaggedJson(*this)); } \
  errors::Status Record::UnmarshalBinary(std::string_view data) { return Decode(data, *this); }

OZV_TAGGED_OPERATIONS(NimbaraRegion)
OZV_TAGGED_OPERATIONS(NimbaraZone)
#undef OZV_TAGGED_OPERATIONS

}  // namespace pkg::models

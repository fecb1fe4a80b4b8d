/*
 * Encodes, decodes, copies and creates objects whose kind has no record type of its own. Type and
 * metadata are held in typed members, and other members stay as JSON in `content`; a list also
 * holds its items as Unstructured values. Decoding splits a document along those lines through
 * DecodeCommon, and encoding merges the parts again into one object with sorted keys.
 * MakeUnstructured ties an object to the record type it was registered under.
 */
#include "pkg/api/meta/v1/unstructured.h"

#include <algorithm>
#include <cstddef>

namespace pkg::api::meta::v1 {

namespace {

using runtime::Json;

// An object with the given members, sorted by key, nested objects sorted too.
Json SortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // emplace keeps the first of two equal keys, and the sort does not settle which comes first, so
  // `content` should not hold a key the encoder adds itself. Decoding routes those keys elsewhere.
  for (auto& [k, v] : members) out.emplace(k, runtime::SortedKeys(v));
  return out;
}

void AddTypeMeta(const runtime::TypeMeta& tm, std::vector<std::pair<std::string, Json>>& members) {
  if (!tm.api_version.empty()) members.emplace_back("apiVersion", tm.api_version);
  if (!tm.kind.empty()) members.emplace_back("kind", tm.kind);
}

void EncodeObject(const runtime::FieldType&, const void* value, Json& out) {
  const auto& u = *static_cast<const Unstructured*>(value);
  std::vector<std::pair<std::string, Json>> members(u.content.begin(), u.content.end());
  AddTypeMeta(u.type_meta, members);
  // Zero metadata is left out, so an object read without any is written without any.
  if (!codec::kObjectMeta.Zero(&u.metadata))
    members.emplace_back("metadata", runtime::ToJSON(u.metadata));
  out = SortedObject(std::move(members));
}

// Reads the members that every generic object shares; the others go to `content`.
errors::Status DecodeCommon(const Json& in, runtime::TypeMeta& tm, const runtime::FieldType& meta_type,
                            void* meta, std::map<std::string, Json>& content, runtime::DecodeContext& ctx,
                            std::string_view record, Json* items) {
  // Reads apiVersion and kind from the whole object, which is why the loop skips both.
  if (auto st = runtime::DecodeValue(runtime::TypeMeta::Codec(), in, &tm); !st) return st;
  for (const auto& [k, v] : in.items()) {
    if (k == "apiVersion" || k == "kind") continue;
    if (k == "metadata") {
      // The record name and key locate an error, as in "Go struct field Unstructured.spec". Both
      // are put back before the status is checked, so a failure leaves the context as it was
      // found.
      auto saved = ctx.record;
      ctx.record = record;
      ctx.keys.push_back(k);
      auto st = meta_type.Decode(v, meta, ctx);
      ctx.keys.pop_back();
      ctx.record = saved;
      if (!st) return st;
      continue;
    }
    // A single object passes no `items`, so there a member of that name is ordinary content.
    if (items && k == "items") {
      *items = v;
      continue;
    }
    auto saved = ctx.record;
    ctx.record = record;
    ctx.keys.push_back(k);
    // The entry is created before its value is read, so it remains after a failure. `content` is
    // not cleared beforehand either: members from an earlier read that this input lacks stay.
    auto st = runtime::DecodeFreeForm(v, content[k], ctx);
    ctx.keys.pop_back();
    ctx.record = saved;
    if (!st) return st;
  }
  return {};
}

errors::Status DecodeObject(const runtime::FieldType& self, const Json& in, void* value,
                            runtime::DecodeContext& ctx) {
  auto& u = *static_cast<Unstructured*>(value);
  if (in.is_null()) return {};
  if (!in.is_object()) return errors::Fail(runtime::TypeError(in, self.go_type, ctx));
  return DecodeCommon(in, u.type_meta, codec::kObjectMeta, &u.metadata, u.content, ctx, "Unstructured", nullptr);
}

void EncodeList(const runtime::FieldType&, const void* value, Json& out) {
  const auto& l = *static_cast<const UnstructuredList*>(value);
  std::vector<std::pair<std::string, Json>> members(l.content.begin(), l.content.end());
  AddTypeMeta(l.type_meta, members);
  if (!codec::kListMeta.Zero(&l.metadata))
    members.emplace_back("metadata", runtime::ToJSON(l.metadata));
  Json items = Json::array();
  for (const auto& item : l.items) items.push_back(runtime::ToJSON(static_cast<const runtime::Object&>(item)));
  // Written even when there are no items, as an empty array.
  members.emplace_back("items", std::move(items));
  out = SortedObject(std::move(members));
}

errors::Status DecodeList(const runtime::FieldType& self, const Json& in, void* value, runtime::DecodeContext& ctx) {
  auto& l = *static_cast<UnstructuredList*>(value);
  if (in.is_null()) return {};
  if (!in.is_object()) return errors::Fail(runtime::TypeError(in, self.go_type, ctx));
  // Holds the raw array until the other members are read, so that its size can be charged before
  // any item is built.
  Json items;
  if (auto st = DecodeCommon(in, l.type_meta, codec::kListMeta, &l.metadata, l.content, ctx, "UnstructuredList",
                             &items);
      !st)
    return st;
  // Unlike `content`, items from an earlier read are dropped; a missing or null member then leaves
  // the list empty.
  l.items.clear();
  if (items.is_null()) return {};
  if (!items.is_array()) return errors::Fail(runtime::TypeError(items, "[]unstructured.Unstructured", ctx));
  // Charged before the reserve, so an array over the budget is refused before memory is taken for
  // it. Two items cost 2 * sizeof(Unstructured); what they contain is charged as they are decoded.
  if (auto st = runtime::Spend(ctx, items.size(), sizeof(Unstructured), "array", "[]unstructured.Unstructured"); !st)
    return st;
  l.items.reserve(items.size());
  for (const auto& item : items) {
    // Decoded in place: a null item stays as an empty object, and on an error the items read so
    // far remain, including the failed one.
    auto& u = l.items.emplace_back();
    if (auto st = DecodeObject(codec::kUnstructured, item, &u, ctx); !st) return st;
  }
  return {};
}

}  // namespace

namespace codec {
constinit const runtime::FieldForm kUnstructuredForm{
    &EncodeObject, &DecodeObject, &runtime::detail::NeverEmpty, &runtime::detail::NeverEmpty};
constinit const runtime::FieldForm kUnstructuredListForm{
    &EncodeList, &DecodeList, &runtime::detail::NeverEmpty, &runtime::detail::NeverEmpty};
constinit const runtime::FieldType kUnstructured{"unstructured.Unstructured", &kUnstructuredForm};
constinit const runtime::FieldType kUnstructuredList{"unstructured.UnstructuredList",
                                                     &kUnstructuredListForm};
constinit const runtime::RecordType kUnstructuredRecord{"Unstructured", "unstructured", {}, &kUnstructured,
                                                        &MakeUnstructured, false};
constinit const runtime::RecordType kUnstructuredListRecord{
    "UnstructuredList", "unstructured", {}, &kUnstructuredList, &MakeUnstructured, true};
}  // namespace codec

// An object made without a record type reports the generic one.
const runtime::RecordType& Unstructured::Type() const { return type_ ? *type_ : codec::kUnstructuredRecord; }
const runtime::RecordType& UnstructuredList::Type() const { return type_ ? *type_ : codec::kUnstructuredListRecord; }

std::unique_ptr<runtime::Object> Unstructured::DeepCopyObject() const {
  auto out = std::make_unique<Unstructured>(*this);
  // The copy constructor duplicates `content` but leaves the metadata's lists and maps shared with
  // the source; this gives the copy its own.
  metadata.DeepCopyInto(&out->metadata);
  return out;
}

std::unique_ptr<runtime::Object> UnstructuredList::DeepCopyObject() const {
  auto out = std::make_unique<UnstructuredList>(*this);
  // Copying the vector shares each item's metadata lists and maps in the same way, so they are
  // separated item by item.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].metadata.DeepCopyInto(&out->items[i].metadata);
  return out;
}

// The object gets the address of `type` and answers Type() with it, so `type` must outlive the
// object.
std::unique_ptr<runtime::Object> MakeUnstructured(const runtime::RecordType& type) {
  if (type.is_list) return std::make_unique<UnstructuredList>(&type);
  return std::make_unique<Unstructured>(&type);
}

}  // namespace pkg::api::meta::v1

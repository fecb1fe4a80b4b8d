/*
 * Reads and writes the JSON of four hand-written value forms and binds each to a field type at the
 * end. An either-or encoder picks one member to write; the matching decoder looks at the JSON
 * kind, clears the old value and hands the content to DecodeSchema or DecodeList. Both run under
 * AsDocument, which swaps out the naming state of the shared DecodeContext for the length of the
 * call. Schemas are decoded through kJSONSchemaProps, whose fields can lead back to these forms,
 * so the functions recurse with the depth of the document.
 */
#include "pkg/api/apiextensions/v1/forms.h"

#include <nlohmann/json.hpp>

#include "pkg/api/apiextensions/v1/types.gen.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/raw.h"

namespace pkg::api::apiextensions::v1::codec {

namespace {

namespace gojson = ::platform::gojson;
using runtime::DecodeContext;
using runtime::FieldType;
using runtime::Json;
using Status = ::platform::errors::Status;

// Only the address of kJSONSchemaProps is needed here, so constant initialisation works although
// that table is defined elsewhere.
constinit const FieldType kSchemaList = runtime::ListOf<JSONSchemaProps>(&kJSONSchemaProps, "[]v1.JSONSchemaProps");
constinit const FieldType kStringList = runtime::ListOf<std::string>(&runtime::kString, "[]string");

// The forms below read their value as a document of its own, as the types' own decoders do in
// Go: errors name no enclosing member. The source text (for raw values inside) and the key
// matching are kept. The context is changed in place and restored rather than copied: schemas
// nest through here once per level of the document, so the frames stay small.
template <typename Fn>
Status AsDocument(DecodeContext& ctx, Fn fn) {
  auto record = ctx.record;
  auto keys = std::move(ctx.keys);
  ctx.record = {};
  ctx.keys = {};
  // Failure comes back as a Status, so the two restores below run for a failed read as well.
  auto st = fn();
  ctx.record = record;
  ctx.keys = std::move(keys);
  return st;
}

Status DecodeSchema(const Json& in, runtime::Box<JSONSchemaProps>& box, DecodeContext& ctx) {
  return AsDocument(ctx, [&] {
    // The budget is charged before the box is filled, so a refused schema is never created.
    if (auto st = runtime::Spend(ctx, 1, sizeof(JSONSchemaProps), "object", kJSONSchemaProps.go_type); !st) return st;
    return kJSONSchemaProps.Decode(in, &box.emplace(), ctx);
  });
}

// `list` is untyped and must be the member that `type` describes: json_schemas for kSchemaList,
// property for kStringList.
[[gnu::noinline]] Status DecodeList(const FieldType& type, const Json& in, void* list, DecodeContext& ctx) {
  return AsDocument(ctx, [&] { return type.Decode(in, list, ctx); });
}

// Clearing runs the destructors of whole schemas; kept out of line, away from the recursion.
template <typename T>
[[gnu::noinline]] void Clear(T& v) {
  v = T{};
}

[[gnu::noinline]] Status Failure(const char* text) {
  return ::platform::errors::Fail(::platform::errors::New(text));
}

void EncodeJSON(const FieldType&, const void* value, Json& out) {
  const auto& v = *static_cast<const JSON*>(value);
  if (v.raw.empty()) {
    out = nullptr;
    return;
  }
  // Wrapping the text instead of parsing it keeps spellings such as 1E2 or 1.0.
  out = gojson::RawValue(v.raw);
}

Status DecodeJSON(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  // A null leaves the value as it was; it does not clear it.
  if (in.is_null()) return {};
  auto& v = *static_cast<JSON*>(value);
  // The most faithful text is tried first: the text a raw node carries, then the matching stretch
  // of the source, and only then a fresh rendering of the tree, where the original spelling is
  // already gone.
  if (gojson::IsRaw(in)) {
    v.raw = std::string(gojson::RawText(in));
  } else if (auto text = runtime::SourceText(in, ctx)) {
    v.raw = std::string(*text);
  } else {
    v.raw = gojson::Marshal(in);
  }
  return {};
}

bool JSONEmpty(const FieldType&, const void* value) { return static_cast<const JSON*>(value)->raw.empty(); }

void EncodeOrArray(const FieldType&, const void* value, Json& out) {
  const auto& v = *static_cast<const JSONSchemaPropsOrArray*>(value);
  // A present but empty list does not win: without a schema it is written as null, so [] comes
  // back as null.
  if (v.json_schemas && !v.json_schemas->empty()) {
    out = runtime::EncodeValue(kSchemaList, &v.json_schemas);
  } else if (v.schema) {
    out = runtime::EncodeValue(kJSONSchemaProps, &*v.schema);
  } else {
    out = nullptr;
  }
}

Status DecodeOrArray(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  auto& v = *static_cast<JSONSchemaPropsOrArray*>(value);
  // Checked before Clear, so input of the wrong kind leaves the old value whole. Null passes and
  // ends with both members unset.
  if (!in.is_object() && !in.is_array() && !in.is_null())
    return Failure("input does not contain a JSON object or array");
  Clear(v);
  if (in.is_object()) return DecodeSchema(in, v.schema, ctx);
  if (in.is_array()) return DecodeList(kSchemaList, in, &v.json_schemas, ctx);
  return {};
}

// Looks at presence, not size: a present but empty list is not zero, although EncodeOrArray writes
// it as null.
bool OrArrayZero(const FieldType&, const void* value) {
  const auto& v = *static_cast<const JSONSchemaPropsOrArray*>(value);
  return !v.schema && !v.json_schemas;
}

void EncodeOrBool(const FieldType&, const void* value, Json& out) {
  const auto& v = *static_cast<const JSONSchemaPropsOrBool*>(value);
  if (v.schema) {
    out = runtime::EncodeValue(kJSONSchemaProps, &*v.schema);
  } else {
    out = v.allows;
  }
}

Status DecodeOrBool(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  auto& v = *static_cast<JSONSchemaPropsOrBool*>(value);
  if (!in.is_object() && !in.is_boolean()) return Failure("boolean or JSON schema expected");
  Clear(v);
  // The flag is read only when the input is not an object, because get_ptr gives null for another
  // kind. So {} yields allows = true plus a schema, and false yields neither.
  v.allows = in.is_object() || *in.get_ptr<const Json::boolean_t*>();
  if (in.is_object()) return DecodeSchema(in, v.schema, ctx);
  return {};
}

bool OrBoolZero(const FieldType&, const void* value) {
  const auto& v = *static_cast<const JSONSchemaPropsOrBool*>(value);
  return !v.allows && !v.schema;
}

void EncodeOrStringArray(const FieldType&, const void* value, Json& out) {
  const auto& v = *static_cast<const JSONSchemaPropsOrStringArray*>(value);
  if (v.property && !v.property->empty()) {
    out = runtime::EncodeValue(kStringList, &v.property);
  } else if (v.schema) {
    out = runtime::EncodeValue(kJSONSchemaProps, &*v.schema);
  } else {
    out = nullptr;
  }
}

// Has no check of the kind: a string, number or null clears the value and succeeds, so "x" is
// later written as null.
Status DecodeOrStringArray(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  auto& v = *static_cast<JSONSchemaPropsOrStringArray*>(value);
  Clear(v);
  if (in.is_object()) return DecodeSchema(in, v.schema, ctx);
  if (in.is_array()) return DecodeList(kStringList, in, &v.property, ctx);
  return {};
}

bool OrStringArrayZero(const FieldType&, const void* value) {
  const auto& v = *static_cast<const JSONSchemaPropsOrStringArray*>(value);
  return !v.schema && !v.property;
}

// Lets a present either-or value be written even when it is zero; without it,
// "additionalProperties":false would be dropped.
bool NeverEmpty(const FieldType&, const void*) { return false; }

}  // namespace

// The last two entries are the emptiness test and the zero test. One function serves both for JSON
// text, while the either-or forms need them apart: allows = false without a schema is zero but not
// empty.
constinit const runtime::FieldForm kJSONForm{&EncodeJSON, &DecodeJSON, &JSONEmpty, &JSONEmpty};
constinit const runtime::FieldForm kOrArrayForm{&EncodeOrArray, &DecodeOrArray, &NeverEmpty,
                                                &OrArrayZero};
constinit const runtime::FieldForm kOrBoolForm{&EncodeOrBool, &DecodeOrBool, &NeverEmpty,
                                               &OrBoolZero};
constinit const runtime::FieldForm kOrStringArrayForm{&EncodeOrStringArray, &DecodeOrStringArray,
                                                      &NeverEmpty, &OrStringArrayZero};
constinit const FieldType kJSON{"v1.JSON", &kJSONForm};
constinit const FieldType kJSONSchemaPropsOrArray{"v1.JSONSchemaPropsOrArray", &kOrArrayForm};
constinit const FieldType kJSONSchemaPropsOrBool{"v1.JSONSchemaPropsOrBool", &kOrBoolForm};
constinit const FieldType kJSONSchemaPropsOrStringArray{"v1.JSONSchemaPropsOrStringArray",
                                                        &kOrStringArrayForm};

}  // namespace pkg::api::apiextensions::v1::codec

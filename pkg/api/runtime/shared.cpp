/*
 * Lets a raw JSON member take part in the field tables: kRawJSON points to a form whose functions
 * write the held text, read it back and tell whether it is empty.
 */
#include "pkg/api/runtime/shared.h"

#include <nlohmann/json.hpp>

#include "platform/gojson/gojson.h"
#include "platform/gojson/raw.h"

namespace pkg::api::runtime {

namespace {

namespace gojson = ::platform::gojson;

void EncodeRawJSON(const FieldType&, const void* value, Json& out) {
  const auto& v = *static_cast<const RawJSON*>(value);
  if (!v || v->empty()) {
    out = nullptr;
    return;
  }
  out = gojson::RawValue(*v);
}

errors::Status DecodeRawJSON(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  auto& v = *static_cast<RawJSON*>(value);
  // Text as read is preferred; encoding the parsed value again is the fallback. A JSON null also
  // ends in an assignment to v, so it leaves the holder present.
  if (gojson::IsRaw(in)) {
    v = std::string(gojson::RawText(in));
  } else if (auto text = SourceText(in, ctx)) {
    v = std::string(*text);
  } else {
    v = gojson::Marshal(in);
  }
  return {};
}

bool RawJSONEmpty(const FieldType&, const void* value) {
  const auto& v = *static_cast<const RawJSON*>(value);
  return !v || v->empty();
}

constinit const FieldForm kRawJSONForm{&EncodeRawJSON, &DecodeRawJSON, &RawJSONEmpty,
                                       &RawJSONEmpty};

}  // namespace

constinit const FieldType kRawJSON{"json.RawMessage", &kRawJSONForm};

}  // namespace pkg::api::runtime

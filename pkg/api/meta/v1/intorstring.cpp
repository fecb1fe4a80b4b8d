#include "pkg/api/meta/v1/intorstring.h"

#include <nlohmann/json.hpp>

namespace pkg::api::meta::v1 {

namespace {

void Encode(const runtime::FieldType&, const void* value, runtime::Json& out) {
  const auto& v = *static_cast<const IntOrString*>(value);
  if (v.type == IntOrString::Type::kString)
    out = v.str_val;
  else
    out = static_cast<std::int64_t>(v.int_val);
}

// As the Go type reads itself: a text, else the value as an int32 read on its own (Go's errors
// name no struct field), its number as written.
errors::Status Decode(const runtime::FieldType&, const runtime::Json& in, void* value, runtime::DecodeContext& ctx) {
  auto& v = *static_cast<IntOrString*>(value);
  if (in.is_string()) {
    v = IntOrString::FromString(in.get<std::string>());
    return {};
  }
  v.type = IntOrString::Type::kInt;
  if (auto text = runtime::SourceText(in, ctx)) return runtime::DecodeValue(runtime::kInt32, in, &v.int_val, *text);
  return runtime::DecodeValue(runtime::kInt32, in, &v.int_val);
}

bool Zero(const runtime::FieldType&, const void* value) {
  const auto& v = *static_cast<const IntOrString*>(value);
  return v.type == IntOrString::Type::kInt && v.int_val == 0 && v.str_val.empty();
}

}  // namespace

namespace codec {
constinit const runtime::FieldForm kIntOrStringForm{&Encode, &Decode, &runtime::detail::NeverEmpty,
                                                    &Zero};
constinit const runtime::FieldType kIntOrString{"intstr.IntOrString", &kIntOrStringForm};
}  // namespace codec

}  // namespace pkg::api::meta::v1

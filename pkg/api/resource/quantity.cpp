#include "pkg/api/resource/quantity.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/gojson/gojson.h"
#include "platform/gojson/raw.h"

namespace pkg::api::resource {
namespace {

namespace gojson = ::platform::gojson;
using runtime::DecodeContext;
using runtime::FieldType;
using runtime::Json;

void EncodeQuantity(const FieldType&, const void* value, Json& out) {
  out = static_cast<const Quantity*>(value)->String();
}

// As the Go type reads itself: null is zero; otherwise the value's text, without its quotes when
// it is a text (escapes are not undone), trimmed, must be a quantity, whatever the JSON type.
errors::Status DecodeQuantity(const FieldType&, const Json& in, void* value, DecodeContext& ctx) {
  auto& q = *static_cast<Quantity*>(value);
  if (in.is_null()) {
    q = Quantity();
    return {};
  }
  std::string text;
  if (gojson::IsRaw(in)) {
    text = std::string(gojson::RawText(in));
  } else if (auto source = runtime::SourceText(in, ctx)) {
    text = std::string(*source);
  } else {
    text = gojson::Marshal(in);
  }
  std::string_view v = text;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = v.find_first_not_of(kSpace);
  v = first == std::string_view::npos ? std::string_view() : v.substr(first, v.find_last_not_of(kSpace) - first + 1);
  auto parsed = ::platform::quantity::Parse(v);
  if (!parsed) return errors::Fail(parsed.error());
  q = *parsed;
  return {};
}

bool NeverEmpty(const FieldType&, const void*) { return false; }
bool QuantityZero(const FieldType&, const void* value) { return static_cast<const Quantity*>(value)->IsZero(); }

}  // namespace

namespace codec {
constinit const runtime::FieldForm kQuantityForm{&EncodeQuantity, &DecodeQuantity, &NeverEmpty,
                                                 &QuantityZero};
constinit const FieldType kQuantity{"resource.Quantity", &kQuantityForm};
}  // namespace codec

}  // namespace pkg::api::resource

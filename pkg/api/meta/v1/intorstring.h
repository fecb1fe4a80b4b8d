#pragma once
// A value that is either a 32-bit integer or a text, written as a JSON number or string.

#include <cstdint>
#include <string>

#include "pkg/api/runtime/codec.h"

namespace pkg::api::meta::v1 {

struct IntOrString {
  enum class Type { kInt, kString };
  Type type = Type::kInt;
  std::int32_t int_val = 0;
  std::string str_val;

  static IntOrString FromInt(std::int32_t v) { return {Type::kInt, v, {}}; }
  static IntOrString FromString(std::string v) { return {Type::kString, 0, std::move(v)}; }
  bool operator==(const IntOrString&) const = default;
};

namespace codec {
extern const runtime::FieldType kIntOrString;
}  // namespace codec

}  // namespace pkg::api::meta::v1

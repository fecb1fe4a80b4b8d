#pragma once
// For tests: a decoder whose type hook is the data types' registry lookup, as the SOAP client
// sets it up.

#include <optional>
#include <string_view>

#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"

namespace stratolink::oxla25::xml {

inline Decoder RegistryDecoder(std::string_view doc) {
  Decoder d(doc);
  d.TypeFunc = [](std::string_view name) -> std::optional<platform::rtype::Type> {
    auto [t, ok] = stratolink::oxla25::types::TypeFunc()(name);
    if (!ok) return std::nullopt;
    return t;
  };
  return d;
}

}  // namespace stratolink::oxla25::xml

#pragma once
// Reading a YAML document as the JSON value the decoder works on, through the platform's bounded
// YAML reader: the types Go's YAML reader gives plain scalars, merge keys resolved, the keys of
// every mapping in byte order. Keys given twice are reported, not refused: the last value is kept.

#include <string_view>

#include "platform/errors/errors.h"
#include "platform/goyaml/decode.h"

namespace api::v1alpha1 {

using DuplicateKey = platform::goyaml::DuplicateKey;
using YAMLDocument = platform::goyaml::DecodedYAML;

/// Reads the first document of text. Every failure of the reader (syntax, depth, aliasing,
/// merge keys, non-scalar keys, infinite or NaN floats) reads "error converting YAML to JSON:
/// <the reader's message>".
platform::errors::Result<YAMLDocument> YAMLToJSON(std::string_view text);

}  // namespace api::v1alpha1

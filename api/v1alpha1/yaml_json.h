#pragma once
// Reading a YAML document as the JSON value the decoder works on, with the types Go's YAML
// reader gives plain scalars (YAML 1.1: yes/no/on/off are booleans, 0x1F an integer, 1.5e3 a
// float, timestamps stay text) and the keys of every mapping in byte order. Keys given twice are
// reported, not refused: the last value is kept.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace api::v1alpha1 {

/// A key given twice in one mapping.
struct DuplicateKey {
  std::string path;  ///< the key's path from the top: "spec.osSpec.name", "spec.sysctls[1].key"
  std::string key;
  int line = 0;  ///< line of the second occurrence, from 1
};

struct YAMLDocument {
  nlohmann::ordered_json value;  ///< null for an empty document
  std::vector<DuplicateKey> duplicates;
};

/// Reads the first document of text. Syntax errors fail with "error converting YAML to JSON:
/// yaml: line N: ...", as do infinite or NaN floats, keys that are not scalars and documents
/// that grow without bound through aliases.
platform::errors::Result<YAMLDocument> YAMLToJSON(std::string_view text);

}  // namespace api::v1alpha1

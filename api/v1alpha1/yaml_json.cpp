/*
 * Passes YAML to the platform reader and puts the conversion's name in front of its errors.
 */
#include "api/v1alpha1/yaml_json.h"

namespace api::v1alpha1 {

namespace errors = platform::errors;

errors::Result<YAMLDocument> YAMLToJSON(std::string_view text) {
  auto doc = platform::goyaml::Decode(text);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "error converting YAML to JSON"));
  return doc;
}

}  // namespace api::v1alpha1

/*
 * Stores the JSON form of one object in an annotation of another and reads it back. Writing drops
 * the metadata and puts the text on the destination; reading decodes the text into the target and
 * then takes the annotation off its holder. The data functions are the same pair bound to one
 * fixed key.
 */
#include "apis/run/util/conversion/conversion.h"

#include <nlohmann/json.hpp>

#include "platform/gojson/gojson.h"

namespace apis::run::util::conversion {

errors::Status MarshalAnnotation(std::string_view key, const runtime::Object& src, metav1::MetaObject& dst) {
  runtime::Json doc = runtime::ToJSON(src);
  if (doc.is_object()) doc.erase("metadata");
  // Encoding comes before any change to `dst`, so a failure leaves its annotations as they were.
  auto text = platform::gojson::TryMarshal(doc, {.sort_keys = true});
  if (!text) return errors::Fail(text.error());
  auto annotations = dst.GetAnnotations();
  if (!annotations) annotations.emplace();
  (*annotations)[std::string(key)] = std::move(*text);
  dst.SetAnnotations(std::move(annotations));
  return {};
}

errors::Result<bool> UnmarshalAnnotation(std::string_view key, metav1::MetaObject& src, runtime::Object& target,
                                         bool fold_case) {
  const std::string name(key);
  const auto& annotations = src.GetObjectMeta().annotations;
  if (!annotations) return false;
  auto it = annotations->find(name);
  if (it == annotations->end()) return false;
  // The text is copied: `target` may be `src` itself, whose annotations the decoding replaces.
  const std::string text = it->second;
  if (auto st = runtime::Unmarshal(text, target, {.fold_case = fold_case}); !st) return errors::Fail(st.error());
  // The set is looked up again because decoding into `src` itself may have replaced or dropped it,
  // which would leave `it` invalid.
  if (auto& now = src.GetObjectMeta().annotations) now->erase(name);
  return true;
}

errors::Status MarshalData(const runtime::Object& src, metav1::MetaObject& dst) {
  return MarshalAnnotation(kDataAnnotation, src, dst);
}

errors::Result<bool> UnmarshalData(metav1::MetaObject& src, runtime::Object& target) {
  return UnmarshalAnnotation(kDataAnnotation, src, target);
}

}  // namespace apis::run::util::conversion

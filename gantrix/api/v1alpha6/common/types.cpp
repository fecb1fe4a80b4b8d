/*
 * Checks the labels and annotations of a metadata record and returns the problems found as one
 * list. An absent map is passed on as a null pointer.
 */
#include "gantrix/api/v1alpha6/common/types.gen.h"

#include <map>
#include <string>

#include "pkg/api/validation/labels.h"

namespace gantrix::api::v1alpha6::common {

namespace validation = ::pkg::api::validation;

namespace {

// The validators read an absent map as an empty one.
const std::map<std::string, std::string>* Held(const ::pkg::api::runtime::SharedMap<std::string>& m) {
  return m ? &*m : nullptr;
}

}  // namespace

validation::ErrorList ObjectMeta::Validate(const validation::Path& path) const {
  auto errs = validation::ValidateLabels(Held(labels), path.Child("labels"));
  auto more = validation::ValidateAnnotations(Held(annotations), path.Child("annotations"));
  // Appended at the end, so label errors stay ahead of annotation errors.
  errs.insert(errs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return errs;
}

}  // namespace gantrix::api::v1alpha6::common

#include "gantrix/api/v1alpha6/common/types.gen.h"

#include "pkg/api/validation/labels.h"

namespace gantrix::api::v1alpha6::common {

namespace validation = ::pkg::api::validation;

validation::ErrorList ObjectMeta::Validate(const validation::Path& path) const {
  auto errs = validation::ValidateLabels(labels, path.Child("labels"));
  auto more = validation::ValidateAnnotations(annotations, path.Child("annotations"));
  errs.insert(errs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return errs;
}

}  // namespace gantrix::api::v1alpha6::common

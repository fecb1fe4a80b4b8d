/*
 * Binds the shared annotation helpers to one key, which writing and reading must both use for a
 * round trip to work.
 */
#include "gantrix/api/utilconversion/conversion.h"

#include "apis/run/util/conversion/conversion.h"

namespace gantrix::api::utilconversion {

namespace annotation = ::apis::run::util::conversion;

errors::Status MarshalData(const runtime::Object& src, metav1::MetaObject& dst) {
  return annotation::MarshalAnnotation(kDataAnnotation, src, dst);
}

errors::Result<bool> UnmarshalData(metav1::MetaObject& src, runtime::Object& target) {
  // Without case folding, a member `Spec` does not fill `spec`.
  return annotation::UnmarshalAnnotation(kDataAnnotation, src, target, /*fold_case=*/false);
}

}  // namespace gantrix::api::utilconversion
